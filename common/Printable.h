// Client text made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

// A client's text as the console shows it: bytes a terminal would act on
// (C0 controls but TAB, DEL, the C1 controls in UTF-8, and every byte that
// is not part of valid UTF-8) become \xHH, and a backslash becomes \\, so
// that no text can forge an escape. Valid UTF-8 is left as it is.
std::string printable(std::string_view texto);
// The same appended to `visible`, without a string of its own: a batch
// of long figures is shown without a second copy of it.
void appendPrintable(std::string_view texto, std::string& visible);
