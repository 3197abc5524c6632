#pragma once
// tagEngineConfig: the deployment settings the shell gives the engine, in
// one record: the client/server server, the TCP relay of long connections
// and the transfers' servers. The shell fills it and hands it to the front
// object (CZRIMEngine::Configure) before the engine is initialised; the
// front object passes each value to the component that uses it (sign-in's
// server list, the TCP relay channel, group pictures, head pictures and
// custom-head uploads, the web-login pages). A value left unset keeps what
// its component holds.
//
// The engine's data folder is not in the record: the shell names it when it
// initialises the engine (IZRIMEngine::Initialize).
#include <cstdint>
#include <string>

// A server as host and port; an empty host is "not set".
struct tagEngineEndpoint {
    std::string strHost;
    uint16_t wPort = 0;
    bool IsSet() const { return !strHost.empty(); }
    // "HOST:PORT" again.
    std::string Text() const { return strHost + ':' + std::to_string(wPort); }
};

struct tagEngineConfig {
    // The client/server server: it replaces the built-in server list (one
    // TCP entry) and the fallback server (on both its ports). Its host has
    // at most 19 characters (a server entry's room).
    tagEngineEndpoint csServer;
    // The TCP relay of long connections: both relay hosts and the port.
    tagEngineEndpoint tcpRelay;
    // The group-file server of group pictures.
    tagEngineEndpoint groupFile;
    // The HTTP server of head pictures (its port) and of custom-head
    // uploads (both upload servers).
    tagEngineEndpoint http;
    // The web server of the own and the groups' web-login pages: the host
    // and port of their addresses (https, plain http for a server in
    // 127.0.0.0/8 or "localhost"). Its host has only letters, digits, '.'
    // and '-'.
    tagEngineEndpoint webLogin;

    static constexpr size_t kMaxCsHost = 19;
    // False when a set value cannot be taken.
    bool IsValid() const;
};

// Reads "HOST:PORT" (a non-empty host, a port of 1 to 65535 in at most five
// digits). An empty text gives an unset endpoint. False for a malformed
// text; out is then unchanged.
bool ParseEngineEndpoint(const std::string& text, tagEngineEndpoint& out);
