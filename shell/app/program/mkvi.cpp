// camvale_mkvi FILE MAJOR MINOR BUILD TEXT: writes the version file the
// program reads at start (key type 2: the shared key).
#include <cstdio>
#include <cstdlib>

#include "shell/app/VersionInfo.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: camvale_mkvi FILE MAJOR MINOR BUILD TEXT\n");
        return 2;
    }
    tagVersionInfo rec;
    rec.cMajor = uint8_t(std::atoi(argv[2]));
    rec.cMinor = uint8_t(std::atoi(argv[3]));
    rec.dwBuildNumber = uint32_t(std::strtoul(argv[4], nullptr, 10));
    rec.strVersionText = CZRStringW::FromUtf8(argv[5]);
    std::vector<uint8_t> f = BuildVersionInfoFile(rec, 2, GetDefaultVersionInfoKey(), false);
    FILE* fp = std::fopen(argv[1], "wb");
    if (!fp || std::fwrite(f.data(), 1, f.size(), fp) != f.size()) {
        std::fprintf(stderr, "camvale_mkvi: cannot write %s\n", argv[1]);
        if (fp) std::fclose(fp);
        return 1;
    }
    return std::fclose(fp) == 0 ? 0 : 1;
}
