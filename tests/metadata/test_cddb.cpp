// The CDDB client's identity: server address, hello words, protocol level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "metadata/cddb.h"

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string this_host() {
    char buffer[257] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

TEST(CddbServer, WithoutArgumentsTakesTheBuiltInServerThisHostAndTheLoginName) {
    EnvGuard env;
    env.set("KERV_GNUDB_URL", nullptr);
    env.set("LOGNAME", "jdoe");
    cddb::CddbServer server;
    EXPECT_EQ(server.cddbServer, "http://gnudb.gnudb.org/~cddb/cddb.cgi");
    EXPECT_EQ(server.host, this_host());
    EXPECT_EQ(server.user, "jdoe");
    EXPECT_EQ(server.app, cddb::CLIENT_APP);
    EXPECT_EQ(server.version, cddb::CLIENT_VERSION);
    EXPECT_EQ(server.protocol, 5);
    EXPECT_EQ(server.code, 0);
    EXPECT_TRUE(server.device == "/dev/cdrom" || server.device == "/dev/sr0") << server.device;
}

TEST(CddbServer, TheServerAddressFollowsTheEnvironmentAndExplicitArguments) {
    EnvGuard env;
    env.set("KERV_GNUDB_URL", "http://127.0.0.1:8123/~cddb/cddb.cgi");
    EXPECT_EQ(cddb::CddbServer().cddbServer, "http://127.0.0.1:8123/~cddb/cddb.cgi");
    env.set("KERV_GNUDB_URL", "");
    EXPECT_EQ(cddb::CddbServer().cddbServer, cddb::DEFAULT_SERVER);
    // A value that is not an http(s) address is ignored, like every other service address.
    for (const char* bad : {"gnudb.gnudb.org/~cddb/cddb.cgi", "file:///etc/passwd", "http://h/a b"}) {
        env.set("KERV_GNUDB_URL", bad);
        EXPECT_EQ(cddb::CddbServer().cddbServer, cddb::DEFAULT_SERVER) << bad;
    }

    cddb::CddbServer custom("/dev/sr1", "http://127.0.0.1:1/x", "App", "2.5");
    EXPECT_EQ(custom.device, "/dev/sr1");
    EXPECT_EQ(custom.cddbServer, "http://127.0.0.1:1/x");
    EXPECT_EQ(custom.app, "App");
    EXPECT_EQ(custom.version, "2.5");
}

TEST(CddbServer, LoginNameComesFromTheEnvironmentInOrderWithBlanksRemoved) {
    EnvGuard env;
    env.set("LOGNAME", "");
    env.set("USER", " Jane  Q Doe ");
    env.set("LNAME", "other");
    EXPECT_EQ(cddb::CddbServer().user, "JaneQDoe");

    // Without any of the variables the password database answers.
    env.set("USER", nullptr);
    env.set("LNAME", nullptr);
    env.set("USERNAME", nullptr);
    EXPECT_FALSE(cddb::login_name().empty());
}

}  // namespace
