// Feeds arbitrary bytes to the HTTP client's response reader, split into
// pieces the first byte chooses: status line, headers, lengths, ranges,
// chunked bodies and trailers. Whatever completes must hold the bytes its
// head promised; heads, locations and URLs taken from the input must parse
// or be refused without reading past their ends.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "engine/transfer/httpresponse.h"

namespace {

void Check(bool cond) {
    if (!cond) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t piece = 1u + data[0] % 64u;
    const bool gbk = data[1] & 1;
    const bool haveBytes = data[1] & 2;
    data += 2;
    size -= 2;

    http::HttpRequestState rq;
    rq.strUrl = "http://h:81/a/b/c?x=1";
    rq.strMethod = "GET";
    rq.bGbkText = gbk;
    std::unique_ptr<http::HttpResponseDataWriter> writer;
    uint32_t had = 0;
    if (haveBytes) {
        writer = std::make_unique<http::HttpResponseDataWriter>(1);
        writer->OpenMemory();
        writer->Write(reinterpret_cast<const uint8_t*>("0123456789"), 10);
        had = 10;
    }
    http::CHttpResponse resp;
    resp.Reset();
    http::CHttpResponse::Result r = http::CHttpResponse::kMore;
    for (size_t i = 0; i < size && r == http::CHttpResponse::kMore; i += piece) {
        uint32_t n = uint32_t(size - i < piece ? size - i : piece);
        r = resp.Feed(data + i, n, rq, writer, nullptr);
    }
    const std::string& head = resp.Head();
    if (!head.empty() && !gbk) Check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
    Check(head.size() <= http::kRecvBufSize * 3);
    if (r == http::CHttpResponse::kComplete) {
        Check(resp.Status() == 200 || resp.Status() == 206);
        if (!resp.IsChunked() && resp.ContentLength() > 0) Check(writer && writer->CurrentLength() == resp.ContentLength());
    }
    if (r == http::CHttpResponse::kFail && resp.m_nNextStep == http::kStepReconnect && resp.Status() / 100 == 3) {
        http::HttpUrl u;
        http::CrackUrl(rq.strUrl, u);
        Check(rq.nRedirTimes == 1);
    }
    if (writer) Check(writer->IsMemory() && writer->CurrentLength() <= size + had);

    // The input's text as a location, a URL and a head to search.
    std::string text(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
    std::string out;
    if (http::ResolveLocation("http://h/x/y", text, out)) Check(!out.empty());
    http::HttpUrl u;
    if (http::CrackUrl(text, u)) Check(!u.host.empty() && u.port != 0 && !u.path.empty() && u.path[0] == '/');
    std::string v;
    http::FindHeader(text, "Location", v, true);
    http::RedactUrl(text);
    return 0;
}
