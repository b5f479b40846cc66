// A fresh directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <string_view>

class TempDir {
public:
    // Made under the system's temporary directory, named `prefix` and a
    // unique suffix.
    explicit TempDir(std::string_view prefix = "pizarra-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(std::string_view name) const { return root / name; }

private:
    std::filesystem::path root;
};
