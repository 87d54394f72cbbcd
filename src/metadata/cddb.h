// The CDDB (gnudb) client: its server address and the hello it introduces itself with.
//
// Creating a client opens no connection. The query commands (the disc list and the entry read)
// come with the metadata lookup; what exists now is the client's identity, which start-up
// creates once and then gives the program's hello words.
#pragma once

#include <optional>
#include <string>

#include "net/endpoints.h"

namespace cddb {

// The built-in gnudb CDDB interface (plain HTTP).
inline constexpr const char* DEFAULT_SERVER = kerv::DEFAULT_GNUDB_URL;

// The server address to use: the gnudb address of kerv::endpoints(), that is KERV_GNUDB_URL when
// it is set to an http(s) address (tests point it at a loopback server), else DEFAULT_SERVER.
std::string default_server_address();

// The application name and version a client gives in its hello until they are replaced.
inline constexpr const char* CLIENT_APP = "KervCDDB";
inline constexpr const char* CLIENT_VERSION = "1.0";

class CddbServer {
public:
    // Without arguments: the device rule below, default_server_address(), CLIENT_APP and
    // CLIENT_VERSION. `host` is this computer's host name and `user` the login name of the
    // current user with its blanks removed. Throws std::runtime_error when either name cannot
    // be determined; nothing else fails.
    explicit CddbServer(std::optional<std::string> device = std::nullopt,
                        std::optional<std::string> server = std::nullopt,
                        std::optional<std::string> app = std::nullopt,
                        std::optional<std::string> version = std::nullopt);

    std::string cddbServer;  // the CDDB interface's address
    // The four hello words, joined by "+" at each query; plain fields that may be replaced at
    // any time before a query.
    std::string user;
    std::string host;
    std::string app;
    std::string version;
    int protocol = 5;  // the protocol level, sent as `proto`
    int code = 0;      // the status code of the last answer; 0 until the first
    // The device path of the disc-ID command: given at creation, else "/dev/cdrom" when that
    // exists at creation, else "/dev/sr0".
    std::string device;
};

// The login name of the current user, as the environment (LOGNAME, USER, LNAME, USERNAME, the
// first one set and not empty) or else the password database gives it. Throws
// std::runtime_error when there is none.
std::string login_name();

// This computer's host name. Throws std::runtime_error when it cannot be determined.
std::string host_name();

}  // namespace cddb
