/*
 * Gives each test a scratch folder of its own: the constructor makes it with mkdtemp, the helpers
 * build paths in it and write or read whole files in binary, and the destructor deletes the whole
 * tree.
 */
#pragma once
// A fresh folder under /tmp for one test, removed with everything in it after.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kel-files-XXXXXX";
        const char* made = mkdtemp(pattern);
        // If mkdtemp fails, root stays empty, so built paths start at "/" and the destructor
        // removes nothing.
        if (made != nullptr) root = made;
    }
    ~TempDir() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return root; }
    std::string operator/(const std::string& name) const { return root + "/" + name; }

    std::string write(const std::string& name, const std::string& contents) const {
        std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string root;
};
