// The lookup's web services (MusicBrainz, the cover art archive and gnudb) answered by a loopback
// server of the test's own: the addresses point at it, and the program's network clients are
// made anew to use it, while the object lives.
#pragma once

#include "app/startup.h"
#include "loopback/loopback_server.h"
#include "test_util.h"

struct LookupServices : kerv_test::LoopbackServer {
    ScopedEnv mb_url{"KERV_MUSICBRAINZ_URL", url("/ws/2/").c_str()};
    ScopedEnv art_url{"KERV_COVERART_URL", url("/").c_str()};
    ScopedEnv gnudb_url{"KERV_GNUDB_URL", url("/~cddb/cddb.cgi").c_str()};
    ScopedEnv login{"LOGNAME", "tester"};

    LookupServices() { startup::create_network_services(); }
};
