// "Batch session summary..." against session files that are not what they should be: the
// report reads only a regular file, bounded, through the program's one strict JSON reader, and
// answers every fault with its own message instead of hanging, crashing or quoting the JSON
// library.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/hostile_files.h"
#include "test_mywin_util.h"
#include "test_options_dialogs.h"

namespace {

using namespace options_test;
namespace fs = std::filesystem;

class BatchSessionFile : public testing::Test {
protected:
    void SetUp() override { reset_settings(); }
    void TearDown() override { reset_settings(); }

    mywin_test::Frame frame;
};

TEST_F(BatchSessionFile, HostileFilesGiveAMessageOfOurOwn) {
    for (const auto& c : hostile::cases()) {
        SCOPED_TRACE(c.name);
        TempDir music;
        g.outputdir = music.path().string();
        const fs::path session = music.path() / "Kerv Batch Session.json";
        c.make(session);
        DialogScript script({ok()});
        hostile::without_blocking(c, session, [&] {
            run_menu(frame.frame.get(), "Options.", "Batch session summary...");
        });
        ASSERT_EQ(script.seen.size(), 1u);
        const Seen& box = script.seen[0];
        EXPECT_EQ(box.kind, "box");
        if (c.fifo || c.folder || std::string(c.name) == "link to /dev/zero") {
            // Not a file that a session could be in.
            EXPECT_EQ(box.title, "Batch session");
            EXPECT_EQ(box.message, "No batch archive session has been recorded in the current output directory.");
            continue;
        }
        EXPECT_EQ(box.title, "Batch session error");
        EXPECT_EQ(box.message.rfind("Could not read the batch session: ", 0), 0u) << box.message;
        EXPECT_EQ(box.message.find("json.exception"), std::string::npos) << box.message;
        EXPECT_TRUE(box.style & wxICON_ERROR);
    }
}

TEST_F(BatchSessionFile, ReasonsAreTheProgramsOwn) {
    TempDir music;
    g.outputdir = music.path().string();
    const fs::path session = music.path() / "Kerv Batch Session.json";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string prefix = "Could not read the batch session: ";
    const std::vector<Case> cases = {
        {R"({"discs": [{"tracks": 1e400}]})", prefix + "the file is not valid JSON: it holds a number too large to read"},
        {hostile::deep_nesting(), prefix + "the file is nested more than 512 levels deep"},
        // Copying a value this deep overflowed the stack.
        {"{\"discs\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}",
         prefix + "the file is nested more than 512 levels deep"},
        {"\xEF\xBB\xBF{\"discs\": []}", prefix + "the file is not valid JSON: it starts with a byte-order mark"},
        {"{\"discs\": [{\"album\": \"\xC3(\"}]}", prefix + "the file is not valid UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        hostile::write_text(session, c.text);
        DialogScript script({ok()});
        run_menu(frame.frame.get(), "Options.", "Batch session summary...");
        ASSERT_EQ(script.seen.size(), 1u);
        EXPECT_EQ(script.seen[0].title, "Batch session error");
        EXPECT_EQ(script.seen[0].message, c.message);
    }
    // Too large to be a session: refused by its size, before it is read.
    hostile::write_text(session, "{}");
    fs::resize_file(session, 100u * 1024u * 1024u);
    DialogScript script({ok()});
    run_menu(frame.frame.get(), "Options.", "Batch session summary...");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].message,
              prefix + "File too large (more than 67108864 bytes): '" + session.string() + "'");
}

}  // namespace
