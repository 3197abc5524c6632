#pragma once
// The validate-code picture of the loopback service: GET /validatecode.png
// on the HTTP server answers a PNG that shows the code's characters, with a
// "getylosession" header naming a fresh session (16 random bytes as 32 hex
// digits) for each picture. The sign-in is told to ask for a code with
// "signin login validate ANSWER URL" (URL from "validate url").
//
// Control commands (the words after "validate"; each answers one line):
//   url            "ok URL" of the picture
//   text TEXT      the characters the picture shows (digits and A-Z; default 0000)
//   count          "ok N": pictures served
//   session        "ok HEX": the session of the last picture ("ok -" before any)
#include <cstdint>
#include <string>
#include <vector>

#include "tools/localsvc/http_server.h"

namespace localsvc {

class ValidateServer {
public:
    static constexpr const char* kPath = "/validatecode.png";

    explicit ValidateServer(HttpServer& http);
    std::string Control(const std::vector<std::string>& args);
    // The picture of a text (exposed for tests).
    static std::string MakePicture(const std::string& text);

private:
    bool Handle(const HttpRequest& rq, HttpReply& rs);

    HttpServer& m_http;
    std::string m_text = "0000";
    std::string m_session;
    int m_count = 0;
};

}  // namespace localsvc
