// Whole files read and written at once: boards, consoles, /proc entries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Empty when the file cannot be read.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view contents);
