// Shows the update offer for the accessibility harness (atspi_check.py) to inspect over AT-SPI.
//
//   update_demo offer|download [--screenshot FILE] [--exit-after SECONDS]
//
// offer     the offer of version 3.0.0 to a user of 2.4.1, with a few lines of release notes
// download  the download window, its transfer held up by a local server that never answers
// The dialog is opened again whenever it closes, so it stays on screen until the program is
// ended. --screenshot saves a PNG of the whole screen once the dialog is drawn. The program ends
// by itself after --exit-after seconds (default 120) in case nobody ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <wx/app.h>
#include <wx/display.h>
#include <wx/timer.h>

#include "demo_shot.h"
#include "gui/accessibility.h"
#include "update/updator.h"

namespace {

class DemoApp : public wxApp {
public:
    bool OnInit() override {
        name_message_boxes_by_title();  // as the main window does: boxes and dialogs as such
        wxInitAllImageHandlers();
        if (argc < 2 || (argv[1] != "offer" && argv[1] != "download")) return usage();
        const bool download = argv[1] == "download";
        long exit_after = 120;
        for (int i = 2; i < argc; ++i) {
            const wxString a = argv[i];
            if (a == "--screenshot" && i + 1 < argc) screenshot_ = argv[++i].utf8_string();
            else if (a == "--exit-after" && i + 1 < argc) argv[++i].ToLong(&exit_after);
            else return usage();
        }
        // Nothing is opened for real: a stray press of the newsletter button must not start a
        // browser.
        updator::set_page_opener([](const std::string&) { return true; });

        watchdog_.Bind(wxEVT_TIMER, [](wxTimerEvent&) { std::_Exit(0); });
        watchdog_.StartOnce(static_cast<int>(exit_after * 1000));
        if (!screenshot_.empty()) {
            shot_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
                demo_shot::save_rect(wxDisplay(0u).GetGeometry(), screenshot_);
            });
            shot_.StartOnce(2000);
        }
        if (download) return start_download();
        CallAfter([this] { run_dialog(); });
        return true;
    }

private:
    bool usage() {
        std::fprintf(stderr, "usage: update_demo offer|download [--screenshot FILE] [--exit-after SECONDS]\n");
        return false;
    }

    // The download window of an update to 1.1, downloading into a temporary home folder from a
    // loopback port that takes the connection and never answers.
    bool start_download() {
        char home[] = "/tmp/kerv-update-demo-XXXXXX";
        if (!::mkdtemp(home)) return false;
        home_ = home;
        std::filesystem::create_directory(home_ / "downloads");
        ::setenv("HOME", home, 1);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
        ::setenv("KERV_UPDATE_URL", url.c_str(), 1);
        auto* frame = new updator::Updator(nullptr, "Kerv CD Vizoro", "1.1", static_cast<long>(::getpid()), 0);
        frame->statement = signed_statement();
        frame->runstuff();
        return true;
    }

    // A release statement of 1.1 signed with a key the demo makes and trusts, so that the
    // download gets as far as the transfer.
    static updator::SignedStatement signed_statement() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* pem = nullptr;
        const long pem_size = BIO_get_mem_data(bio.get(), &pem);
        updator::set_publisher_key_for_tests(std::string(pem, static_cast<std::size_t>(pem_size)));
        const std::string text = updator::statement_text(
            {"Kerv CD Vizoro", "1.1", "Kerv CD Vizoro v1.1 setup.exe", std::string(64, '0'), {}});
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::size_t size = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        std::string signature(size, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size());
        signature.resize(size);
        return {text, signature};
    }

    int OnExit() override {
        if (!home_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(home_, ignored);
        }
        return wxApp::OnExit();
    }

    void run_dialog() {
        updator::show_update("2.4.1", "3.0.0",
                             "Version 3.0.0\r\n\r\n- Batch archive sessions list the discs that failed.\r\n"
                             "- The library audit runs without freezing the window.\r\n"
                             "- Real CD drives are read through the system's CD library.");
        CallAfter([this] { run_dialog(); });  // keep it on screen
    }

    std::string screenshot_;
    std::filesystem::path home_;
    int listener_ = -1;
    wxTimer watchdog_;
    wxTimer shot_;
};

}  // namespace

wxIMPLEMENT_APP(DemoApp);
