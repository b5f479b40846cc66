/*
 * Moves whole files between disk and a string in binary mode, so bytes pass unchanged; a file that
 * cannot be opened reads as empty.
 */
#include "Files.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const fs::path& file, std::string_view contents) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}
