#include "metadata/cddb.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace cddb {

std::string default_server_address() { return kerv::endpoints().gnudb; }

std::string login_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
    throw std::runtime_error("The CDDB client cannot determine the user's login name" +
                             std::string(rc ? std::string(": ") + std::strerror(rc) : "") + ".");
}

std::string host_name() {
    std::vector<char> buffer(256 + 1, '\0');
    if (gethostname(buffer.data(), buffer.size() - 1) != 0)
        throw std::runtime_error(std::string("The CDDB client cannot determine the host name: ") +
                                 std::strerror(errno) + ".");
    std::string name(buffer.data());
    if (name.empty()) throw std::runtime_error("The CDDB client cannot determine the host name.");
    return name;
}

CddbServer::CddbServer(std::optional<std::string> device_, std::optional<std::string> server,
                       std::optional<std::string> app_, std::optional<std::string> version_)
    : cddbServer(server ? std::move(*server) : default_server_address()),
      app(app_ ? std::move(*app_) : CLIENT_APP),
      version(version_ ? std::move(*version_) : CLIENT_VERSION) {
    host = host_name();
    user = login_name();
    user.erase(std::remove(user.begin(), user.end(), ' '), user.end());
    if (device_) {
        device = std::move(*device_);
    } else {
        std::error_code ec;
        device = std::filesystem::exists("/dev/cdrom", ec) ? "/dev/cdrom" : "/dev/sr0";
    }
}

}  // namespace cddb
