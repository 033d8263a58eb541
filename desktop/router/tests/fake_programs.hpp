#pragma once
// Fake programs for the router tests: small shell scripts in a private
// temporary directory, each recording its arguments, one run a line.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace router_test {

class FakeDir {
public:
    FakeDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw-router-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~FakeDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    FakeDir(const FakeDir&) = delete;
    FakeDir& operator=(const FakeDir&) = delete;

    const std::string& path() const { return path_; }

    // A program `name` whose body runs after its arguments are appended to
    // "<name>.log". Returns its absolute path.
    std::string program(const std::string& name, const std::string& body) const {
        const std::string file = path_ + "/" + name;
        std::ofstream out(file);
        out << "#!/bin/sh\necho \"$*\" >> '" << log_path(name) << "'\n" << body << "\n";
        out.close();
        ::chmod(file.c_str(), 0700);
        return file;
    }

    std::string missing(const std::string& name) const { return path_ + "/" + name + "-missing"; }

    std::string log_path(const std::string& name) const { return path_ + "/" + name + ".log"; }

    // The recorded runs of `name`, one argument line each.
    std::vector<std::string> runs(const std::string& name) const {
        std::ifstream in(log_path(name));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    std::string path_;
};

}  // namespace router_test
