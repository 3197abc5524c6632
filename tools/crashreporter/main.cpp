// Pellor stand-in. Command line: Pellor /buginfo:<done fd>:<block fd>:<address>:<pid>.
// Reads the block from <block fd> to its end, writes it to the file named by
// CAMVALE_CRASHREPORT_OUT (and the command line to that name + ".args"), then
// writes one byte to <done fd>. With CAMVALE_CRASHREPORT_SILENT set it never
// writes the byte and just exits, as a reporter that does not signal would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool ParseFd(const std::string& s, int& fd) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    fd = std::atoi(s.c_str());
    return true;
}

bool WriteFile(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string arg = argv[1];
    const std::string prefix = "/buginfo:";
    if (arg.compare(0, prefix.size(), prefix) != 0) return 2;
    std::string rest = arg.substr(prefix.size());
    std::string parts[4];
    for (int i = 0; i < 3; ++i) {
        size_t colon = rest.find(':');
        if (colon == std::string::npos) return 2;
        parts[i] = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    parts[3] = rest;
    int doneFd = -1, blockFd = -1;
    if (!ParseFd(parts[0], doneFd) || !ParseFd(parts[1], blockFd)) return 2;

    std::string block;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(blockFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        block.append(buf, size_t(n));
    }
    const char* out = std::getenv("CAMVALE_CRASHREPORT_OUT");
    if (out && *out) {
        WriteFile(std::string(out) + ".args", std::string(argv[0]) + "\n" + arg + "\n");
        WriteFile(out, block);
    }
    if (!std::getenv("CAMVALE_CRASHREPORT_SILENT")) {
        char one = 1;
        (void)!::write(doneFd, &one, 1);
    }
    return 0;
}
