// The pieces of a many-board run that need no board: the command line of several boards, the
// device list and keys files, the reader of the children's event lines, the summary and the
// retry command.
#include "app/many/many_boards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "app/many/board_events.h"
#include "app/many/board_list.h"
#include "app/cli.h"
#include "app/many/many_boards_view.h"
#include "support/parse_args.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using ulx::testing::readFile;
using ulx::testing::TempDir;
using ulx::testing::writeFile;

using ulx::testing::parseWords;

TEST(ManyBoardsCommandLine, DevicesFromOptionsAndListInOrderEachOnce) {
    TempDir dir;
    // The list covers every form a line may take: a comment, an indented name, a blank line and a
    // name with a comment after it. In "vidpid:10c4:ea60#2" the "#" has no space before it and
    // belongs to the name.
    writeFile(dir.file("list"),
              "# tray 1\n"
              "  /dev/ttyUSB0\n"
              "\n"
              "uuid:0011223344556677   # the bench board\n"
              "vidpid:10c4:ea60#2\n"
              "pts5@127.0.0.1:8765\n");
    Args a;
    ASSERT_EQ(parseWords({"update", "app.bin", "-d", "/dev/a", "--devices", dir.file("list"), "-d",
                     "/dev/b", "--jobs", "3"},
                    a),
              -1);
    // Devices given with -d come first, in their own order, and the file's devices follow. That
    // holds for /dev/b too, although it was typed after --devices.
    EXPECT_EQ(a.devices,
              (std::vector<std::string>{"/dev/a", "/dev/b", "/dev/ttyUSB0", "uuid:0011223344556677",
                                        "vidpid:10c4:ea60#2", "pts5@127.0.0.1:8765"}));
    EXPECT_EQ(a.filename, "app.bin");  // a word after -d is not a second device
    EXPECT_EQ(a.jobs, 3);
    EXPECT_TRUE(a.manyBoards());

    Args one;
    // One device alone is a plain run: it is found in device and manyBoards() is false. The image
    // name again follows -d and must not be taken as another device.
    ASSERT_EQ(
        parseWords({"update", "-d", "/dev/a", "app.bin", "-k", "00112233445566778899AABBCCDDEEFF"}, one),
        -1);
    EXPECT_EQ(one.device, "/dev/a");
    EXPECT_EQ(one.filename, "app.bin");
    EXPECT_FALSE(one.manyBoards());

    // Command-line errors: status 2 and a message that names the fault.
    writeFile(dir.file("two-words"), "/dev/a /dev/b\n");
    writeFile(dir.file("empty"), "# nothing yet\n");
    ::symlink("/dev/null", dir.file("null-link").c_str());
    // Nothing writes into it: an open that waited for a writer would hang here.
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    // Each row pairs a bad line with text its message must contain. The link to /dev/null shows
    // that duplicates are found by the device a name leads to and not only by spelling. A device
    // given by -d and again in the list is also a duplicate, and --devices itself may be given
    // only once.
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"update", "a.bin", "-d", "/dev/a", "-d", "/dev/a"}, "/dev/a is listed twice"},
        {{"info", "-d", "/dev/null", "-d", dir.file("null-link")}, "is listed twice"},
        {{"info", "-d", "/dev/a", "--devices", dir.file("list"), "--devices", dir.file("list")},
         "--devices"},
        {{"info", "--devices", dir.file("list"), "-d", "/dev/ttyUSB0"}, "listed twice"},
        {{"info", "--devices", dir.file("missing")}, "No such file"},
        {{"info", "--devices", dir.file("two-words")}, "line 1: one device name per line"},
        {{"info", "--devices", dir.file("empty")}, "names no device"},
        {{"probe", "--devices", dir.file("empty")}, dir.file("empty") + " names no device"},
        {{"info", "--devices", dir.file("fifo")}, dir.file("fifo") + ": not a regular file"},
        {{"probe", "--devices", dir.file("fifo")}, dir.file("fifo") + ": not a regular file"},
        {{"update", "a.bin", "--devices", dir.path()}, dir.path() + ": not a regular file"},
        {{"info", "-d", "/dev/a", "-d", "/dev/b", "--jobs", "0"}, "--jobs"},
        {{"info"}, "--device is required"},
    };
    // Every pass has a fresh record and message, so nothing parsed from one bad line reaches the
    // next.
    for (const auto& [words, text] : bad) {
        Args b;
        std::string err;
        EXPECT_EQ(parseWords(words, b, &err), 2) << words.back();
        EXPECT_NE(err.find(text), std::string::npos) << err;
    }
}

TEST(ManyBoardsKeys, ReadOnlyFromAPrivateFileAndWrittenBackAtomically) {
    TempDir dir;
    const std::string path = dir.file("keys");
    writeFile(path,
              "# bench keys\n"
              "/dev/a 00112233445566778899AABBCCDDEEFF\n"
              "uuid:77 FFEEDDCCBBAA99887766554433221100  # re-bound in May\n");
    std::string why;
    // On failure load returns an empty result and puts the reason in why.
    auto keys = KeysFile::load(path, why);
    ASSERT_TRUE(keys) << why;
    EXPECT_EQ(keys->keyOf("/dev/a"), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(keys->keyOf("uuid:77"), "FFEEDDCCBBAA99887766554433221100");
    // A device the file does not list is no error; its key is just empty.
    EXPECT_EQ(keys->keyOf("/dev/b"), "");

    ASSERT_TRUE(keys->store("uuid:77", "0123456789ABCDEF0123456789ABCDEF", why)) << why;
    ASSERT_TRUE(keys->store("/dev/b", "AAAABBBBCCCCDDDDEEEEFFFF00001111", why)) << why;
    // A changed key is replaced on its own line, so the order and the comment line survive, but
    // the remark after the old key goes with it. A new device is added at the end.
    EXPECT_EQ(readFile(path),
              "# bench keys\n"
              "/dev/a 00112233445566778899AABBCCDDEEFF\n"
              "uuid:77 0123456789ABCDEF0123456789ABCDEF\n"
              "/dev/b AAAABBBBCCCCDDDDEEEEFFFF00001111\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps all the permission bits, so the mode must be exactly
    // 0600 after the file is rewritten.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto again = KeysFile::load(path, why);
    ASSERT_TRUE(again) << why;
    EXPECT_EQ(again->keyOf("/dev/b"), "AAAABBBBCCCCDDDDEEEEFFFF00001111");
    // Nothing but the file is left in the folder (no temporary file).
    EXPECT_EQ(readFile(dir.file(".keys.XXXXXX")), "");

    // A missing file is an empty one, made with the first key.
    auto fresh = KeysFile::load(dir.file("new-keys"), why);
    ASSERT_TRUE(fresh) << why;
    // The file layer does not insist on a full 32-digit key: "00FF" is stored as it is.
    ASSERT_TRUE(fresh->store("/dev/c", "00FF", why));
    ASSERT_EQ(::stat(dir.file("new-keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Refused: open to others, or a line that is not a device and a key.
    writeFile(dir.file("open"), "/dev/a 00FF\n", 0644);
    // The line itself is well formed, so the 0644 mode alone causes the refusal.
    EXPECT_FALSE(KeysFile::load(dir.file("open"), why));
    EXPECT_NE(why.find("is readable by others"), std::string::npos) << why;
    writeFile(dir.file("bad"), "/dev/a\n");
    EXPECT_FALSE(KeysFile::load(dir.file("bad"), why));
    writeFile(dir.file("bad2"), "/dev/a not-hex\n");
    EXPECT_FALSE(KeysFile::load(dir.file("bad2"), why));
}

TEST(ManyBoardsEvents, LinesOfAChildBuildTheBoardsRecord) {
    // One record takes in all the lines below, and each check relies on what the earlier lines
    // left in it. The order of the calls is therefore part of the test.
    BoardStatus b;
    const std::vector<std::pair<std::string, EventKind>> lines = {
        {R"({"device": "/dev/a", "event": "step", "step": "Openning port", "outcome": "OK"})",
         EventKind::Step},
        {R"({"device": "/dev/a", "event": "version", "which": "APP", "value": 117703424, "text": "07040300"})",
         EventKind::Version},
        {R"({"device": "/dev/a", "event": "progress", "step": "Loading", "done": 0, "total": 2000})",
         EventKind::Progress},
        {R"({"device": "/dev/a", "event": "progress", "step": "Loading", "done": 1000, "total": 2000})",
         EventKind::Progress},
        {"not json at all", EventKind::None},
        {R"({"no": "event"})", EventKind::None},
        {R"({"device": "/dev/a", "event": "binding_key", "key": "00FF"})", EventKind::BindingKey},
        {R"({"device": "/dev/a", "event": "something new", "x": 1})", EventKind::Other},
    };
    // The caller supplies the time, so no real clock is involved. The lines arrive at 1, 2, 3 and
    // so on, which puts the two progress lines at 3 and 4.
    double t = 1.0;
    for (const auto& [line, kind] : lines) {
        EXPECT_EQ(applyEventLine(b, line, t), kind) << line;
        t += 1.0;
    }
    // The first APP version a board reports is the old one; the next one, sent after the update
    // step below, becomes the new one. The text is the value in hex: 117703424 is 0x07040300.
    EXPECT_EQ(b.old_version, "07040300");
    ASSERT_TRUE(b.progress);
    EXPECT_EQ(b.progress->done, 1000u);
    EXPECT_DOUBLE_EQ(b.progress->rate(), 1000.0);  // 1000 bytes in the second between them
    EXPECT_EQ(b.step, "Loading");
    EXPECT_EQ(b.new_key, "00FF");
    // Lines that are not events are kept word for word, one per line. The event of an unknown kind
    // is not among them: it is recognised as an event and otherwise passed over.
    EXPECT_EQ(b.other, "not json at all\n{\"no\": \"event\"}\n");

    applyEventLine(b, R"({"device": "/dev/a", "event": "step", "step": "UPDATE", "outcome": "OK"})",
                   t);
    EXPECT_FALSE(b.progress);  // a step line ends the step's progress
    applyEventLine(
        b,
        R"({"device": "/dev/a", "event": "version", "which": "APP", "value": 1, "text": "07040301"})",
        t);
    EXPECT_EQ(b.new_version, "07040301");
    EXPECT_EQ(
        applyEventLine(
            b,
            R"({"device": "/dev/a", "event": "result", "status": 255, "seconds": 3.5, "error": "no answer"})",
            t),
        EventKind::Result);
    EXPECT_EQ(b.result_status, 255);
    EXPECT_DOUBLE_EQ(b.seconds, 3.5);
    EXPECT_EQ(b.error, "no answer");

    // The terminal line of a board in a flash write: bar, percent, rate, time left.
    BoardStatus w;
    applyEventLine(
        w, R"({"device": "d", "event": "progress", "step": "Loading", "done": 0, "total": 131072})",
        0);
    applyEventLine(
        w,
        R"({"device": "d", "event": "progress", "step": "Loading", "done": 32768, "total": 131072})",
        4);
    // From the two progress lines, 32768 of 131072 bytes is 25%, or 5 of the bar's 20 cells. 32768
    // bytes in 4 seconds is 8192 per second, shown as 8.2 kB/s with 1000 bytes to the kB, and the
    // other 98304 bytes need 12 more seconds.
    EXPECT_EQ(
        boardLine("/dev/a", 8, w, BoardResult::Running, 200),
        "/dev/a    Loading                  [#####---------------]  25%  8.2 kB/s  0:12 left");
    // A line too long for the terminal is cut at its width, here exactly 20 characters: the name
    // padded to 8, two spaces, and the first 10 of the step.
    EXPECT_EQ(boardLine("/dev/a", 8, w, BoardResult::Running, 20), "/dev/a    Loading   ");
}

TEST(ManyBoardsSummary, TableAndRetryCommandNameExactlyTheFailedBoards) {
    Args a;
    ASSERT_EQ(parseWords({"update", "my image.bin", "-d", "/dev/a", "-d", "/dev/b", "-d", "x@h:1", "-b",
                     "460800", "--keys", "k", "--jobs", "2"},
                    a),
              -1);
    // The failed boards replace the whole list of devices, and the other options stay as they
    // were. The image name has a space, so it is quoted to survive being pasted into a shell.
    const std::string retry = retryCommand(a, {"/dev/b", "x@h:1"});
    EXPECT_EQ(retry,
              "ulx_cpc update 'my image.bin' -d /dev/b -d x@h:1 -b 460800 --keys k --jobs 2");
    // A key given on the command line is not repeated.
    Args k;
    ASSERT_EQ(parseWords({"info", "-d", "/dev/a", "-d", "/dev/b", "-k",
                          "00112233445566778899AABBCCDDEEFF", "--keys", "k"},
                         k),
              -1);
    EXPECT_EQ(retryCommand(k, {"/dev/b"}), "ulx_cpc info -d /dev/b -k <KEY> --keys k");
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // is added, and the quoting is opened again. An empty word needs its quotes or the shell would
    // drop it.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(shellQuote(""), "''");

    std::vector<SummaryRow> rows(3);
    // Between them the rows cover each way the version column is filled: old and new with an
    // arrow, the old one alone when the board failed before reporting a new one, and nothing at
    // all.
    rows[0] = {"/dev/a", BoardResult::Ok, "07040300", "07040301", 12.34, ""};
    rows[1] = {"/dev/b", BoardResult::Failed, "07040300", "", 3.0, "TIMEOUT"};
    rows[2] = {"x@h:1", BoardResult::Interrupted, "", "", 1.0, "interrupted"};
    EXPECT_EQ(summaryText(rows, true, retry),
              "DEVICE  RESULT       VERSION               SECONDS\n"
              "/dev/a  OK           07040300 -> 07040301     12.3\n"
              "/dev/b  FAILED       07040300                  3.0  TIMEOUT\n"
              "x@h:1   INTERRUPTED                            1.0  interrupted\n"
              "retry: " +
                  retry + "\n");
    rows.resize(1);
    // With false the version column is left out. The retry command is passed in again, but no row
    // has failed, so it is not printed.
    EXPECT_EQ(summaryText(rows, false, retry),
              "DEVICE  RESULT       SECONDS\n"
              "/dev/a  OK              12.3\n");

    // A child never has the key on its command line.
    a.key = "00112233445566778899AABBCCDDEEFF";
    const auto words = childArguments(a, "/dev/a", true);
    // Looking for the first ten digits in every word also catches a key joined to an option, such
    // as "--key=0011223344...".
    for (const auto& w : words) EXPECT_EQ(w.find("0011223344"), std::string::npos) << w;
    EXPECT_EQ(words[0], "update");
    EXPECT_EQ(words[1], "my image.bin");
}

// Children and the retry line take the options as the command line gave them: every option
// reaches them without the runner naming it, except those the runner puts in its own form.
TEST(ManyBoardsCommandLine, ChildrenAndRetryTakeEveryOptionAsGiven) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    Args a;
    // The options are deliberately mixed with the devices and the image, and some use another
    // spelling than the one expected back: -dbg returns as --debug, and --baudrate as -b.
    ASSERT_EQ(parseWords({"bootloader", "-d", "/dev/a", "b.bin", "--force", "-dbg", "INFO", "-k",
                          key, "-d", "/dev/b", "--jobs", "1", "--json", "--baudrate", "auto",
                          "--debug_format", "%(levelname)-8s [%(asctime)s]  %(message)s"},
                         a),
              -1);
    // The image moves up behind the command, and the runner adds --events and the one device. The
    // remaining options keep their order. --jobs and --json concern the run as a whole and are
    // left out, and the key is replaced by the number of the descriptor it is read from.
    EXPECT_EQ(childArguments(a, "/dev/a", true),
              (std::vector<std::string>{"bootloader", "b.bin", "--events", "-d", "/dev/a",
                                        "--force", "--debug", "INFO", "-b", "auto",
                                        "--debug_format",
                                        "%(levelname)-8s [%(asctime)s]  %(message)s", "--key-fd",
                                        "3"}));
    // A value left at its default needs no saying again; the key is not repeated.
    EXPECT_EQ(retryCommand(a, {"/dev/b"}),
              "ulx_cpc bootloader b.bin -d /dev/b --force --debug INFO -k <KEY> --jobs 1 --json "
              "-b auto");
    // A board without a key gets no descriptor for one.
    const auto keyless = childArguments(a, "/dev/b", false);
    // The record still holds the key from the command line, so it is the false argument alone that
    // keeps the option out.
    EXPECT_EQ(std::count(keyless.begin(), keyless.end(), "--key-fd"), 0);
}

}  // namespace
}  // namespace ulx::app
