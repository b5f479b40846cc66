/*
 * Creates a uniquely named directory on construction and deletes the whole tree on destruction.
 */
#include "TempDir.h"

#include <stdexcept>
#include <string>

#include <cstdlib>

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
    root = pattern;
}

TempDir::~TempDir() {
    // A test may have taken its own permissions away.
    std::error_code ignored;
    // Errors go into a code, so the destructor does not throw.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root, ignored);
}
