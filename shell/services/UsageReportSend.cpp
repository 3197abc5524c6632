// The engine side of usage reports, apart from the table so that programs
// that count without an engine do not link one.
#include "engine/api/frontobj.h"
#include "shell/services/UsageReport.h"

bool SendUsageReport(IZRIMEngine* engine, const std::vector<uint8_t>& payload, uint32_t type) {
    if (!engine || payload.empty()) return false;
    tag_st_buf buf;
    if (!buf.Assign(payload.data(), int(payload.size()))) return false;
    return engine->OnTimeReport(buf, UsageReportMode(type));
}
