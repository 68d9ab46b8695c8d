// Bridged ports against a scripted bridge server on loopback: the request texts, the worker's
// log, the waits and every way a bridge can fail.
#include "transport/ws_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "console/logging.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/ws_script_server.h"
#include "transport/ulx_serialport.h"

namespace ulx {
namespace {

using testing::deadAddress;
using testing::ScriptedBridge;
using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, so a change of the system time during a test cannot upset the
// bounds checked with it.
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string kOpenDone = ScriptedBridge::response("open", true);

// Answers open, write and close with done true.
void answerAll(ScriptedBridge::Conn& c, const std::string& m) {
    const std::string action = ScriptedBridge::actionOf(m);
    // Other actions, such as "info", get no answer from this handler.
    if (action == "open" || action == "write" || action == "close")
        c.send(ScriptedBridge::response(action, true));
}

// The port under test is the client, and a ScriptedBridge in the test plays the bridge through a
// handler called with each message. Checks then compare the messages the server got with the log
// the port and its worker wrote.
class Bridged : public ::testing::Test {
  protected:
    // Each call starts a fresh log (tests with a table of cases call it per case).
    void SetUp() override {
        // A new number gives a new file name, so a second SetUp() in one test starts from an empty
        // log and the counts of one case do not include the case before.
        ++run_;
        log::resetForTests();
        ASSERT_TRUE(log::configure(log::Level::INFO, "%(levelname)s %(message)s", logFile()));
    }
    void TearDown() override { log::resetForTests(); }
    std::string logFile() const { return dir_.file("log" + std::to_string(run_)); }
    std::string logText() const { return testing::readFile(logFile()); }
    // The lines, each found after the one before it.
    void expectInOrder(const std::vector<std::string>& lines) {
        const std::string text = logText();
        size_t at = 0;
        for (const auto& l : lines) {
            // The search resumes after the previous hit, so a line listed twice must also occur
            // twice. Other lines may stand in between.
            const size_t found = text.find(l, at);
            // ASSERT leaves only this helper, not the test that called it.
            ASSERT_NE(found, std::string::npos) << "missing in order: " << l << "\n" << text;
            at = found + l.size();
        }
    }
    size_t count(const std::string& what) {
        const std::string text = logText();
        size_t n = 0;
        // Moves on by one character, so overlapping matches would be counted separately.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    testing::TempDir dir_;
    int run_ = 0;
};

TEST(BridgeText, RequestsAreWrittenAsTheBridgeReadsThem) {
    // ordered_json keeps the order of insertion, where the plain json type sorts its keys. The
    // text is compared character by character, so the order of these assignments matters.
    nlohmann::ordered_json open;
    open["device"] = "ttyUSB0";
    open["baudrate"] = 115200;
    open["b_force"] = false;
    open["b_9bit"] = false;
    EXPECT_EQ(bridgeRequestText("open", open),
              "{\"action\": \"open\", \"params\": {\"device\": \"ttyUSB0\", \"baudrate\": 115200, "
              "\"b_force\": false, \"b_9bit\": false}}");
    nlohmann::ordered_json write;
    write["device"] = "ttyUSB0";
    write["buff"] = Bytes{0, 0x7E, 255};
    EXPECT_EQ(bridgeRequestText("write", write),
              "{\"action\": \"write\", \"params\": {\"device\": \"ttyUSB0\", \"buff\": [0, 126, "
              "255]}}");
    write["buff"] = Bytes{};
    EXPECT_EQ(bridgeRequestText("write", write),
              "{\"action\": \"write\", \"params\": {\"device\": \"ttyUSB0\", \"buff\": []}}");
    // The write request made without a tree reads the same, a secret in it masked.
    const std::string device = bridgeJsonText(nlohmann::ordered_json("ttyUSB0"));
    // The bytes sit where the number of digits changes: 9 and 10, 99 and 100, up to 255. The empty
    // list and the one of 300 check the separators. The device is passed in already as JSON text,
    // quotes included.
    for (const Bytes& bytes : {Bytes{}, Bytes{0, 9, 10, 99, 100, 0x7E, 255}, Bytes(300, 7)}) {
        write["buff"] = bytes;
        EXPECT_EQ(bridgeWriteText(device, bytes), bridgeRequestText("write", write));
    }
    // A masked byte becomes the string "**" in place of its number, so the array keeps its length
    // and stays valid JSON.
    write["buff"] = nlohmann::ordered_json::array({1, "**", "**", 4});
    EXPECT_EQ(bridgeWriteText(device, {1, 2, 3, 4}, 1, 2), bridgeRequestText("write", write));
    // A secret of length 5 from offset 2 runs past the three bytes: it is cut off at the end and
    // masks just the last one.
    write["buff"] = nlohmann::ordered_json::array({1, 2, "**"});
    EXPECT_EQ(bridgeWriteText(device, {1, 2, 3}, 2, 5), bridgeRequestText("write", write));
    // Non-ASCII characters escaped, beyond the first plane as a surrogate pair; quotes,
    // backslashes and control characters escaped as JSON has them.
    nlohmann::ordered_json close;
    close["device"] = "COM\xC3\xA9\xF0\x9F\x98\x80\"\\\n\x7F";
    EXPECT_EQ(bridgeRequestText("close", close),
              "{\"action\": \"close\", \"params\": {\"device\": "
              "\"COM\\u00e9\\ud83d\\ude00\\\"\\\\\\n\\u007f\"}}");
}

TEST(BridgeText, MessagesReadTheSameWhateverTheirSpelling) {
    using nlohmann::json;
    // A message with a "response" key is kept as a whole object, bytes from a "data" action go to
    // received, and error says whether parsing must fail.
    struct Case {
        std::string text;
        std::optional<json> response;
        Bytes received;
        bool error;
    };
    const json write_done = {{"response", "write"}, {"done", true}};
    // A missing or non-boolean "done" is no parse error; the request that waits for the answer
    // judges that. Bytes must be integers from 0 to 255, so 1.0, 256 and -1 fail, as do 01 and a
    // trailing comma, which are not JSON. Of a repeated key the last one counts. An object with
    // neither key is accepted and empty, but a top-level array is an error.
    const Case cases[] = {
        {R"({"response": "write", "done": true})", write_done, {}, false},
        {R"({ "done" :false,"response":"open" })",
         json{{"response", "open"}, {"done", false}},
         {},
         false},
        {R"({"response": "w\u0072ite", "done": true})", write_done, {}, false},
        {R"({"response": "write"})", json{{"response", "write"}}, {}, false},
        {R"({"response": "write", "done": 1})",
         json{{"response", "write"}, {"done", 1}},
         {},
         false},
        {R"({"response": "open", "done": false, "error": "busy"})",
         json{{"response", "open"}, {"done", false}, {"error", "busy"}},
         {},
         false},
        {R"({"response": 7, "done": true})", json{{"response", 7}, {"done", true}}, {}, false},
        {R"({"action": "data", "params": {"buff": [0, 1, 99, 100, 255]}})",
         std::nullopt,
         {0, 1, 99, 100, 255},
         false},
        {"{\"action\":\"data\",\n\"params\":{\"buff\":[ 7 ,8 ]}}", std::nullopt, {7, 8}, false},
        {R"({"action": "data", "params": {"buff": []}})", std::nullopt, {}, false},
        {R"({"action": "data", "params": {"buff": [1], "more": 2}})", std::nullopt, {1}, false},
        {R"({"action": "data", "params": {"buff": [1.0]}})", std::nullopt, {}, true},
        {R"({"action": "data", "params": {"buff": [256]}})", std::nullopt, {}, true},
        {R"({"action": "data", "params": {"buff": [-1]}})", std::nullopt, {}, true},
        {R"({"action": "data", "params": {"buff": [01]}})", std::nullopt, {}, true},
        {R"({"action": "data", "params": {"buff": [1, ]}})", std::nullopt, {}, true},
        {R"({"action": "data", "params": {}})", std::nullopt, {}, true},
        {R"({"action": "data"})", std::nullopt, {}, true},
        {R"({"action": "data", "params": {"buff": [1]}} x)", std::nullopt, {}, true},
        {R"({"response": "write", "done": true)", std::nullopt, {}, true},
        {R"({"response": "write", "done": true, "response": "open"})",
         json{{"response", "open"}, {"done", true}},
         {},
         false},
        {R"({"response": "close", "done": true, "action": "data", "params": {"buff": [5]}})",
         json{{"response", "close"},
              {"done", true},
              {"action", "data"},
              {"params", {{"buff", {5}}}}},
         {5},
         false},
        {R"({"other": 1})", std::nullopt, {}, false},
        {R"([1, 2])", std::nullopt, {}, true},
    };
    for (const auto& c : cases) {
        const BridgeMessage m = parseBridgeMessage(c.text);
        EXPECT_EQ(m.response, c.response) << c.text;
        EXPECT_EQ(m.received, c.received) << c.text;
        // Only whether there is an error text is compared; the text itself is printed if the check
        // fails.
        EXPECT_EQ(!m.error.empty(), c.error) << c.text << ": " << m.error;
    }
}

TEST(BridgeText, Addresses) {
    struct Case {
        std::string text, host, port, target;
        bool valid;
    };
    // Without a port or a path the defaults are 80 and "/". Several colons without brackets are
    // read as a bare IPv6 host, so "::1" has no port and "[::1]:9000" has one. Ports run from 1 to
    // 65535: 0, 65536, an empty one and "80x" make the address invalid.
    const Case cases[] = {
        {"10.0.0.7", "10.0.0.7", "80", "/", true},
        {"lab-pc:8765", "lab-pc", "8765", "/", true},
        {"[::1]:9000", "::1", "9000", "/", true},
        {"::1", "::1", "80", "/", true},
        {"lab-pc:8765/boards", "lab-pc", "8765", "/boards", true},
        {"", "", "80", "/", false},
        {"lab-pc:", "", "80", "/", false},
        {"lab-pc:0", "", "80", "/", false},
        {"lab-pc:65536", "", "80", "/", false},
        {"lab-pc:80x", "", "80", "/", false},
        {"[::1", "", "80", "/", false},
    };
    for (const auto& c : cases) {
        const auto a = parseBridgeAddress(c.text);
        EXPECT_EQ(a.valid, c.valid) << c.text;
        // For an invalid address the other fields are not compared, so their values in those rows
        // mean nothing.
        if (!c.valid) continue;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.target, c.target) << c.text;
    }
}

TEST_F(Bridged, ASessionSendsExactRequestsAndLogsEveryStep) {
    // The data goes out after the answer to the open, so the port is already waiting or open when
    // it arrives.
    ScriptedBridge bridge([](ScriptedBridge::Conn& c, const std::string& m) {
        answerAll(c, m);
        if (ScriptedBridge::actionOf(m) == "open") c.send(ScriptedBridge::data({1, 2}));
    });
    const std::string a = bridge.address();
    {
        Port port("ttyUSB0@" + a, 57600, true, true);
        EXPECT_EQ(port.deviceName(), "ttyUSB0");
        EXPECT_EQ(port.host(), a);
        // The argument becomes "b_force" in the request, while "b_9bit" and the speed come from
        // the constructor.
        ASSERT_TRUE(port.Open(true));
        EXPECT_TRUE(port.isOpened());
        // Read waits until both bytes are queued, which is why inWaiting() can be checked for 0
        // without a pause.
        EXPECT_EQ(port.Read(2), (Bytes{1, 2}));
        EXPECT_EQ(port.inWaiting(), 0u);
        EXPECT_TRUE(port.Write({0x7E, 0x00, 0xFF}));
        // A secret in the bytes travels as it is but is masked in the log.
        EXPECT_TRUE(port.Write({1, 2, 3, 4}, 1, 2));
        port.Close();
        EXPECT_FALSE(port.isOpened());
        // Changes made while the port is closed send nothing. They show up in the next open
        // request, which has 115200 and "b_9bit" false.
        port.set9bMode(false);
        port.setBaudrate(115200);
        ASSERT_TRUE(port.Open());
        // The argument asks for a silent close: the request is still sent, but the "has been
        // closed!" line is left out.
        port.Close(true);
    }
    const std::vector<std::string> expected{
        "{\"action\": \"open\", \"params\": {\"device\": \"ttyUSB0\", \"baudrate\": 57600, "
        "\"b_force\": true, \"b_9bit\": true}}",
        "{\"action\": \"write\", \"params\": {\"device\": \"ttyUSB0\", \"buff\": [126, 0, 255]}}",
        "{\"action\": \"write\", \"params\": {\"device\": \"ttyUSB0\", \"buff\": [1, 2, 3, 4]}}",
        "{\"action\": \"close\", \"params\": {\"device\": \"ttyUSB0\"}}",
        "{\"action\": \"open\", \"params\": {\"device\": \"ttyUSB0\", \"baudrate\": 115200, "
        "\"b_force\": false, \"b_9bit\": false}}",
        "{\"action\": \"close\", \"params\": {\"device\": \"ttyUSB0\"}}",
    };
    // Compares the whole list, so one extra, missing or reordered request fails the test.
    EXPECT_EQ(bridge.messages(), expected);
    EXPECT_EQ(bridge.accepted(), 2);  // a new worker and connection for each Open
    // Waits for both connections to end on the server's side before the log is examined.
    EXPECT_TRUE(bridge.waitEnded(2));

    // The request as it may appear in the log. The server's copy in expected[2] has the real
    // numbers.
    const std::string masked =
        "{\"action\": \"write\", \"params\": {\"device\": \"ttyUSB0\", \"buff\": [1, \"**\", "
        "\"**\", 4]}}";
    // Follows one session through the port and its worker: start, connect, open, traffic, close,
    // end of the loop. The last two lines belong to the second session, and as the search moves
    // forward, the first session's lines cannot stand in for them.
    expectInOrder({
        "INFO Started thread for (ttyUSB0 " + a + ")",
        "INFO connecting to service:ws://" + a,
        "INFO connected to websocket service:ws://" + a,
        "INFO sending request:" + expected[0],
        "INFO SOCK.SEND(ttyUSB0, " + a + "):" + expected[0],
        "INFO SerialPort.Read(ttyUSB0): 01 02",
        "INFO SerialPort.Write(ttyUSB0): 7E 00 FF",
        "INFO sending request:" + expected[1],
        "INFO SOCK.SEND(ttyUSB0, " + a + "):" + expected[1],
        "INFO SerialPort.Write(ttyUSB0): 01 ** ** 04",
        "INFO sending request:" + masked,
        "INFO SOCK.SEND(ttyUSB0, " + a + "):" + masked,
        "INFO sending request:" + expected[3],
        "INFO SOCK.CLOSE(ttyUSB0, " + a + ")",
        "INFO Translate requests stopped!",
        "INFO loop completed (ttyUSB0, " + a + ")",
        "INFO Port ttyUSB0 has been closed!",
        "INFO Started thread for (ttyUSB0 " + a + ")",
        "INFO loop completed (ttyUSB0, " + a + ")",
    });
    // The secret could leak in two forms, as numbers in the request text and as hex in the dump,
    // so both are searched for.
    EXPECT_EQ(count("[1, 2, 3, 4]"), 0u) << "the secret reached the log";
    EXPECT_EQ(count(" 02 03"), 0u) << "the secret reached the log";
    EXPECT_EQ(count("Port ttyUSB0 has been closed!"), 1u);  // the second Close was silent
    EXPECT_EQ(count("ERROR"), 0u) << logText();
}

TEST_F(Bridged, AShortReadWaitsAndLeavesWhatCameQueued) {
    ScriptedBridge bridge([](ScriptedBridge::Conn& c, const std::string& m) {
        answerAll(c, m);
        if (ScriptedBridge::actionOf(m) == "open") {
            c.send(ScriptedBridge::data({7, 8}));
            // The three data messages join into one queue: 7 8, then 9, then 10. Message borders
            // mean nothing to the reader.
            c.send(ScriptedBridge::data({9}));
            // Both a response and data in one message.
            c.send(
                "{\"response\": \"x\", \"done\": true, \"action\": \"data\", \"params\": "
                "{\"buff\": [10]}}");
            // Neither: ignored.
            c.send("{\"hello\": 1}");
        }
    });
    Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
    port.setReadTimeout(0.3);
    EXPECT_DOUBLE_EQ(port.getReadTimeout(), 0.3);
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(port.Read(0), Bytes{});
    // Four bytes arrive but five are wanted, so after 0.3 s the result is empty and nothing is
    // taken from the queue, as the 4 from inWaiting() confirms.
    EXPECT_EQ(port.Read(5), Bytes{});
    EXPECT_EQ(count("INFO timeout read from port:ttyUSB0"), 1u);
    EXPECT_EQ(port.inWaiting(), 4u);
    // Takes three of the four bytes, across the border between the first two messages.
    EXPECT_EQ(port.ReadAhead(1, 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(port.Read(1), (Bytes{10}));
    port.Close();
    // Neither the answer to a request that was never made nor the message without a known key
    // counts as an error.
    EXPECT_EQ(count("ERROR"), 0u) << logText();
}

TEST_F(Bridged, DataQueuedStaysAcrossAReconnect) {
    ScriptedBridge bridge([](ScriptedBridge::Conn& c, const std::string& m) {
        answerAll(c, m);
        if (ScriptedBridge::actionOf(m) == "open") c.send(ScriptedBridge::data({1, 2, 3}));
    });
    Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(port.Read(2), (Bytes{1, 2}));
    port.Close();
    ASSERT_TRUE(port.Open());
    // The unread 3 of the first session outlives the closed connection and comes before the 1 2 3
    // that the second open brings.
    EXPECT_EQ(port.Read(4), (Bytes{3, 1, 2, 3}));
    port.Close();
}

TEST_F(Bridged, ABridgeThatNeverAnswersTheOpenFailsItAfterTheResponseTimeOut) {
    // Accepts the connection and reads the request but stays silent, so only the port's own
    // time-out can end the open.
    ScriptedBridge bridge([](ScriptedBridge::Conn&, const std::string&) {});
    Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
    const auto t0 = Clock::now();
    EXPECT_FALSE(port.Open());  // no error raised for an unanswered open
    const double took = since(t0);
    // The default wait for an answer is 2 s. The lower bound leaves a little room for timer
    // inaccuracy and the upper one is wide to allow for a slow machine.
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 10.0);
    EXPECT_FALSE(port.isOpened());
    EXPECT_TRUE(bridge.waitEnded(1));  // the worker closed its connection
    const std::string open =
        "{\"action\": \"open\", \"params\": {\"device\": \"ttyUSB0\", \"baudrate\": 115200, "
        "\"b_force\": false, \"b_9bit\": false}}";
    expectInOrder({"ERROR NO response for request:" + open + " (Timeout:2.00)",
                   "INFO Translate requests stopped!", "INFO loop completed (ttyUSB0, "});
    // The port never counted as open, so its cleanup writes no closing line.
    EXPECT_EQ(count("has been closed"), 0u);  // closed silently
    // The time-out is recorded once; ending the worker afterwards adds no error.
    EXPECT_EQ(count("ERROR"), 1u) << logText();
}

TEST_F(Bridged, RefusedOrMalformedAnswersToTheOpen) {
    struct Case {
        std::string answer;
        size_t error_lines;
    };
    // A proper refusal is a valid answer and leaves no error line. An answer without a boolean
    // "done" cannot be judged and is logged as an error, and in each case the open fails.
    const Case cases[] = {
        {ScriptedBridge::response("open", false), 0},
        {"{\"response\": \"open\"}", 1},               // no "done"
        {"{\"response\": \"open\", \"done\": 1}", 1},  // "done" not a boolean
    };
    for (const auto& c : cases) {
        // Gives each case an empty log, since the checks below count lines.
        SetUp();
        ScriptedBridge bridge(
            [&](ScriptedBridge::Conn& conn, const std::string&) { conn.send(c.answer); });
        Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
        // Five seconds, so the bad answer itself has to fail the open. If it were ignored, the
        // wait would run out and another kind of error would be logged.
        port.setNetworkResponseTimeout(5);
        EXPECT_FALSE(port.Open()) << c.answer;
        EXPECT_TRUE(bridge.waitEnded(1)) << c.answer;
        EXPECT_EQ(count("ERROR"), c.error_lines) << c.answer << "\n" << logText();
        if (c.error_lines) {
            EXPECT_EQ(count("ERROR Port.__send_ws_request (ttyUSB0, " + bridge.address() +
                            ")  exception:"),
                      1u)
                << logText();
        }
        // The failed open has already ended its worker, although the test never calls Close().
        EXPECT_EQ(count("loop completed"), 1u) << c.answer;
    }
}

// The bridge goes while the port is open: it closes the connection properly, drops it, or
// sends something that is not JSON. With raising on each operation then fails; with raising
// off a write is false, a read of more than is queued empty, and the queue can still be read.
struct LostCase {
    // Becomes part of the test's name, for which gtest accepts only letters, digits and
    // underscores.
    const char* name;
    std::function<void(ScriptedBridge::Conn&)> end;
    bool raise;
    // 0 after an orderly close, which is not an error for the worker; 1 when it lost the
    // connection or could not use a message.
    size_t receive_errors;  // "_process_websock" lines
};
const LostCase kLostCases[] = {
    {"Closed", [](ScriptedBridge::Conn& c) { c.close(); }, true, 0},
    {"ClosedQuiet", [](ScriptedBridge::Conn& c) { c.close(); }, false, 0},
    {"Dropped", [](ScriptedBridge::Conn& c) { c.drop(); }, true, 1},
    {"NotJson", [](ScriptedBridge::Conn& c) { c.send("{not json"); }, true, 1},
    {"NotAnObjectQuiet", [](ScriptedBridge::Conn& c) { c.send("[1, 2]"); }, false, 1},
    {"NotAByte",
     [](ScriptedBridge::Conn& c) {
         // 256 is the first value that does not fit a byte.
         c.send(ScriptedBridge::data({1, 256}));
     },
     true, 1},
    {"NoBuff", [](ScriptedBridge::Conn& c) { c.send("{\"action\": \"data\"}"); }, true, 1},
};

// Combines the fixture's log helpers with a parameter, so the one body below runs for each row of
// the table.
class LostConnection : public Bridged, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostConnection, FailsTheOperationsAsThePortIsMade) {
    const LostCase& c = GetParam();
    ScriptedBridge bridge([&](ScriptedBridge::Conn& conn, const std::string& m) {
        conn.send(ScriptedBridge::response("open", true));
        if (ScriptedBridge::actionOf(m) != "open") return;
        // Sent before the connection ends, so three bytes are queued when the loss is noticed.
        conn.send(ScriptedBridge::data({5, 6, 7}));
        c.end(conn);
    });
    Port port("ttyUSB0@" + bridge.address(), 115200, false, c.raise);
    port.setReadTimeout(0.2);
    ASSERT_TRUE(port.Open());
    // The data came before the end; the worker sees the end soon after the server.
    ASSERT_TRUE(bridge.waitEnded(1));
    // Polls for up to 2 s (200 times 10 ms), because the worker notices the loss on its own
    // thread.
    for (int i = 0; i < 200 && port.isOpened(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(port.isOpened());
    if (c.raise) {
        // Raises even though three bytes are queued; with raising off the same call reports them.
        EXPECT_THROW(port.inWaiting(), ULXSerialPortException);
        // EXPECT_THROW could not check the text, and what() must name the operation that failed.
        try {
            port.Write({1});
            ADD_FAILURE() << "no error raised";
        } catch (const ULXSerialPortException& e) {
            EXPECT_STREQ(e.what(), "Write");
        }
        try {
            port.Read(4);
            ADD_FAILURE() << "no error raised";
        } catch (const ULXSerialPortException& e) {
            EXPECT_STREQ(e.what(), "Read");
        }
        EXPECT_EQ(count("ERROR ***Exception Port.Write:"), 1u);
        EXPECT_EQ(count("ERROR ***Exception Port.Read:"), 1u);
        EXPECT_EQ(count("ERROR ***Exception Port.inWaiting:"), 1u);
    } else {
        // With raising off the queue stays usable after the loss: the count is still right and the
        // bytes can be fetched.
        EXPECT_EQ(port.inWaiting(), 3u);
        EXPECT_FALSE(port.Write({1}));
        // Asks for one byte more than is queued. That gives nothing and, as the next line shows,
        // leaves the three bytes in place.
        EXPECT_EQ(port.Read(4), Bytes{});
        EXPECT_EQ(port.Read(3), (Bytes{5, 6, 7}));
        // The operations add no record of their own here; the loss is at most logged once by the
        // worker.
        EXPECT_EQ(count("***Exception"), 0u);
    }
    EXPECT_EQ(count("ERROR _process_websock (ttyUSB0, " + bridge.address() + "):"),
              c.receive_errors)
        << logText();
    port.Close();  // no close request without a connection; the worker ends
    EXPECT_EQ(count("loop completed"), 1u);
    // The closing line is written although the connection was already gone.
    EXPECT_EQ(count("INFO Port ttyUSB0 has been closed!"), 1u);
}

// The last argument names each test after its row instead of giving it a number.
INSTANTIATE_TEST_SUITE_P(Bridged, LostConnection, ::testing::ValuesIn(kLostCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridged, AnUnreachableBridgeFailsTheOpenWithoutRaising) {
    const std::string a = deadAddress();
    Port port("ttyUSB0@" + a, 115200, false, true);
    const auto t0 = Clock::now();
    // Raising is on, yet a failed connection gives false. Only operations on the unopened port
    // raise, as the end of the test shows.
    EXPECT_FALSE(port.Open());
    EXPECT_LT(since(t0), 10.0);
    EXPECT_FALSE(port.isOpened());
    // The worker's record is the only error: the open must not wait on and log a missing answer as
    // well.
    EXPECT_EQ(count("ERROR _process_websock (ttyUSB0, " + a + "):"), 1u) << logText();
    EXPECT_EQ(count("ERROR"), 1u) << logText();
    EXPECT_EQ(count("loop completed"), 1u);
    // Not open: the operations say so.
    EXPECT_THROW(port.Write({1}), ULXSerialPortException);
    EXPECT_THROW(port.Read(1), ULXSerialPortException);
}

TEST_F(Bridged, ClosingAPortThatWasNeverOpenedDoesNothing) {
    {
        Port port("ttyUSB0@" + deadAddress(), 115200, false, true);
        port.Close();
        port.Close(true);
        // As on a local port, reading zero bytes does not need an open port.
        EXPECT_EQ(port.Read(0), Bytes{});
        // Nothing stands before the "@", so there is no device to ask for and the open fails at
        // once.
        EXPECT_EQ(Port("@" + deadAddress()).Open(), false);  // no device name
    }
    // A started worker would log "Started thread" at INFO level, so the absence of INFO lines
    // shows that none was started.
    EXPECT_EQ(logText().find("INFO"), std::string::npos) << logText();
    EXPECT_EQ(logText().find("ERROR"), std::string::npos) << logText();
}

TEST_F(Bridged, DestroyingAnOpenPortEndsTheWorkerAndTheConnection) {
    ScriptedBridge bridge(answerAll);
    {
        Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
        ASSERT_TRUE(port.Open());
    }
    // The destructor has to do what Close() does: send the close request, end the connection and
    // finish the worker.
    EXPECT_TRUE(bridge.waitEnded(1));
    const auto m = bridge.messages();
    // Must hold before m[1] is read.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(ScriptedBridge::actionOf(m[1]), "close");
    EXPECT_EQ(count("loop completed"), 1u);
    EXPECT_EQ(count("has been closed"), 0u);  // silently
}

TEST_F(Bridged, ALateResponseIsDroppedByTheNextRequest) {
    std::atomic<int> writes{0};
    ScriptedBridge bridge([&](ScriptedBridge::Conn& c, const std::string& m) {
        const std::string action = ScriptedBridge::actionOf(m);
        // The counter goes up only for writes, as && stops at the first false operand. It is
        // atomic because the handler and the test body may run on different threads.
        if (action == "write" && writes++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            c.send("{\"response\": \"write\", \"done\": false}");  // late, and false
            return;
        }
        answerAll(c, m);
    });
    Port port("ttyUSB0@" + bridge.address(), 115200, false, false);
    // Also applies to the open below, which this server answers immediately.
    port.setNetworkResponseTimeout(0.1);
    ASSERT_TRUE(port.Open());
    EXPECT_FALSE(port.Write({1}));  // no answer in time
    // The late answer leaves the server 400 ms after the first write. With the 100 ms time-out
    // before it, this pause ends at about 700 ms, so the answer is already there when the second
    // write starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Back to a generous limit, so that the second write can fail only by taking the wrong answer.
    port.setNetworkResponseTimeout(2);
    EXPECT_TRUE(port.Write({2}));  // the late false answer was emptied away first
    EXPECT_EQ(count("ERROR NO response for request:"), 1u);
    EXPECT_EQ(count("(Timeout:0.10)"), 1u);
    port.Close();
}

TEST_F(Bridged, HostInfoOnItsOwnConnection) {
    ScriptedBridge bridge([](ScriptedBridge::Conn& c, const std::string& m) {
        if (ScriptedBridge::actionOf(m) != "info") return;
        // Five records that test the reading of the list: two share a serial number in different
        // case and stand out of name order, one has a number for it and no description, and the
        // last has no name.
        c.send(
            "{\"response\": \"info\", \"done\": true, \"info\": ["
            "{\"vid\": 4292, \"pid\": 60000, \"uuid\": \"AB12\", \"name\": \"ttyUSB1\", "
            "\"description\": \"CP2102\"},"
            "{\"vid\": 4292, \"pid\": 60000, \"uuid\": \"ab12\", \"name\": \"ttyUSB0\", "
            "\"description\": \"CP2102\"},"
            "{\"vid\": 1027, \"pid\": 24577, \"uuid\": 3405691582, \"name\": \"ttyUSB2\"},"
            "{\"vid\": 0, \"pid\": 0, \"uuid\": \"-\", \"name\": \"ttyS0\", "
            "\"description\": \"\"},"
            "{\"vid\": 1, \"uuid\": \"x\"}]}");
    });
    const std::string a = bridge.address();
    const auto ports = Port::portList(a);
    // Must hold before the records are indexed.
    ASSERT_EQ(ports.size(), 4u);  // the record without a name is left out
    // The list keeps the order of the bridge's answer. Sorting by name happens only when an alias
    // is resolved.
    EXPECT_EQ(ports[0].name, "ttyUSB1");
    EXPECT_EQ(ports[0].vid, 4292u);
    EXPECT_EQ(ports[0].pid, 60000u);
    EXPECT_EQ(ports[0].description, "CP2102");
    // 3405691582 is 0xCAFEBABE, written in lower case and without a prefix, so it can be looked up
    // like a textual serial number.
    EXPECT_EQ(ports[2].uuid, "cafebabe");  // an integer serial number, in hexadecimal
    EXPECT_EQ(ports[2].description, "");
    EXPECT_EQ(Port::portList(a, 4292ull * 65536 + 60000).size(), 2u);
    // Both spellings of AB12 match. By name ttyUSB0 is number 0 and ttyUSB1 number 1, although the
    // bridge listed them the other way round.
    EXPECT_EQ(Port::portNameFromAlias("uuid:ab12#1", a), "ttyUSB1");
    EXPECT_EQ(Port::portNameFromAlias("uuid:ab12#2", a), "");
    // 0x10C4 is 4292 and 0xEA60 is 60000, which two records have; without a suffix the first by
    // name is taken.
    EXPECT_EQ(Port::portNameFromAlias("vidpid:0x10C4EA60", a), "ttyUSB0");
    EXPECT_EQ(Port::portByUUID("CAFEBABE", a), "ttyUSB2");
    const auto md = Port::portMetadata("ttyS0@" + a);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->uuid, "-");
    EXPECT_FALSE(Port::portMetadata("ttyS9@" + a).has_value());
    // A bridged port resolves its alias against the bridge's list.
    Port port("uuid:ab12#1@" + a);
    // The alias is already resolved in the constructor, before any Open().
    EXPECT_EQ(port.deviceName(), "ttyUSB1");
    for (const auto& m : bridge.messages()) EXPECT_EQ(m, "{\"action\": \"info\"}");
    // Lists are not kept between calls: each lookup above asks the bridge again.
    EXPECT_GE(bridge.accepted(), 8);  // one connection per query
    EXPECT_NE(logText().find("INFO Port metadata for host:" + a + " MD:{"), std::string::npos);
}

TEST_F(Bridged, HostInfoThatDoesNotComeGivesNothing) {
    // One server never answers and the other answers with "done" false. For the caller both look
    // the same as a dead or malformed address: an empty list and no exception.
    ScriptedBridge silent([](ScriptedBridge::Conn&, const std::string&) {});
    ScriptedBridge other([](ScriptedBridge::Conn& c, const std::string&) {
        c.send("{\"response\": \"info\", \"done\": false}");
    });
    const auto t0 = Clock::now();
    EXPECT_TRUE(Port::portList(silent.address()).empty());
    // The silent bridge has to be given up by a time-out; the bound only guards against waiting
    // for ever.
    EXPECT_LT(since(t0), 15.0);
    EXPECT_TRUE(Port::portList(other.address()).empty());
    EXPECT_TRUE(Port::portList(deadAddress()).empty());
    EXPECT_TRUE(Port::portList("no:such:address:").empty());
    EXPECT_EQ(Port::portNameFromAlias("uuid:ab12", deadAddress()), "");
}

// Answers keep the order of the requests: an answer that comes after its request gave up is
// dropped, not taken as the next request's, and an answer that names a later request's action
// skips an earlier request that never got one.
TEST_F(Bridged, EachAnswerGoesToItsOwnRequest) {
    {
        // The first write is answered 2.1 s late (after its 2 s wait) and falsely; the second
        // on time.
        std::atomic<int> writes{0};
        ScriptedBridge bridge([&](ScriptedBridge::Conn& c, const std::string& m) {
            if (ScriptedBridge::actionOf(m) == "write" && writes++ == 0) {
                // Just longer than the default wait of 2 s, so the first write has given up and
                // the second is already waiting when the false answer arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                c.send(ScriptedBridge::response("write", false));
                return;
            }
            answerAll(c, m);
        });
        Port port("ttyUSB0@" + bridge.address(), 115200, false, false);
        ASSERT_TRUE(port.Open());
        EXPECT_FALSE(port.Write({1}));
        // The late false answer comes in during this wait. Taken by mere arrival, it would make
        // this write fail and push every later answer one request back.
        EXPECT_TRUE(port.Write({2}));
        EXPECT_TRUE(port.Write({3}));
        port.Close();
        EXPECT_EQ(count("ERROR NO response for request:"), 1u) << logText();
        EXPECT_EQ(count("(Timeout:2.00)"), 1u);
    }
    {
        // A fresh log, because both halves count the same error line.
        SetUp();
        // The write is never answered; the close is, and names itself.
        ScriptedBridge bridge([&](ScriptedBridge::Conn& c, const std::string& m) {
            if (ScriptedBridge::actionOf(m) != "write") answerAll(c, m);
        });
        Port port("ttyUSB0@" + bridge.address(), 115200, false, false);
        port.setNetworkResponseTimeout(0.3);
        ASSERT_TRUE(port.Open());
        EXPECT_FALSE(port.Write({1}));
        // The write's answer is still outstanding here. The answer names "close", so it is matched
        // to the close request and the write's place is skipped.
        port.Close();
        EXPECT_EQ(count("ERROR NO response for request:"), 1u) << logText();
        // The one error is the write's time-out: the close was answered and logged none.
        EXPECT_EQ(count("ERROR"), 1u) << logText();
    }
}

// The bridge goes while a write or a read waits: the wait ends at once, with the worker's
// record of why and the operation's failure, and no record of a missing answer.
TEST_F(Bridged, TheEndOfTheConnectionWakesAWaitingWriteOrRead) {
    // Four runs: a waiting write and a waiting read, each with raising on and off.
    for (const bool reading : {false, true}) {
        for (const bool raise : {true, false}) {
            SetUp();
            SCOPED_TRACE(std::string(reading ? "read" : "write") + (raise ? " raising" : ""));
            ScriptedBridge bridge([&](ScriptedBridge::Conn& c, const std::string& m) {
                const std::string action = ScriptedBridge::actionOf(m);
                if (action == "open") c.send(ScriptedBridge::response("open", true));
                // For a read the drop follows 300 ms after the open, for a write 300 ms after its
                // request, which stays unanswered. Either way the port is in the middle of its
                // wait.
                if ((reading && action == "open") || (!reading && action == "write")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    c.drop();
                }
            });
            Port port("ttyUSB0@" + bridge.address(), 115200, false, raise);
            ASSERT_TRUE(port.Open());
            const auto t0 = Clock::now();
            if (raise) {
                // Both operations raise the same type; the read is asked for bytes that never
                // come.
                if (reading)
                    EXPECT_THROW(port.Read(4), ULXSerialPortException);
                else
                    EXPECT_THROW(port.Write({1}), ULXSerialPortException);
            } else if (reading) {
                EXPECT_EQ(port.Read(4), Bytes{});
            } else {
                EXPECT_FALSE(port.Write({1}));
            }
            // The read waits 3 s, the answer 2 s.
            EXPECT_LT(since(t0), 1.5);
            EXPECT_EQ(count("NO response"), 0u) << logText();
            EXPECT_EQ(count("ERROR _process_websock (ttyUSB0, " + bridge.address() + "):"), 1u)
                << logText();
            // With raising on, the failed operation adds its own "***Exception" line to the
            // worker's record.
            EXPECT_EQ(count("ERROR"), raise ? 2u : 1u) << logText();
            if (!raise && reading) {
                // A read that starts on a connection already gone takes its time-out, so that
                // a caller reading in a loop does not spin.
                port.setReadTimeout(0.3);
                const auto t1 = Clock::now();
                EXPECT_EQ(port.Read(4), Bytes{});
                // Slightly under 0.3 s to allow for timer rounding.
                EXPECT_GE(since(t1), 0.29);
            }
            port.Close();
        }
    }
}

// While the caller leaves an open port alone, the connection is still served: the bridge's
// pings are answered, a quiet bridge is pinged and kept, and one that stops answering even
// pings is given up once, as a connection that timed out.
class KeepAlive : public Bridged {
  protected:
    void SetUp() override {
        Bridged::SetUp();
        // The interval is static and would carry over into other tests, so TearDown restores the
        // default. Half a second makes several pings fit into a short test.
        WsBridge::setKeepAliveForTests(0.5);
    }
    void TearDown() override {
        WsBridge::setKeepAliveForTests(WsBridge::kKeepAlive);
        Bridged::TearDown();
    }
    // Waits (at most 5 s) until the condition holds, without touching the port.
    static bool within5s(const std::function<bool()>& done) {
        // Looks every 10 ms, up to 500 times, and leaves as soon as the condition holds.
        for (int i = 0; i < 500 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Asks once more, so a condition met during the last pause still counts.
        return done();
    }
};

TEST_F(KeepAlive, TheBridgesPingIsAnsweredWhileThePortIsLeftAlone) {
    // Overrides the half second from SetUp(), which leaves the bridge's ping as the one thing to
    // react to.
    WsBridge::setKeepAliveForTests(WsBridge::kKeepAlive);  // no pings of the tool's own
    ScriptedBridge bridge([&](ScriptedBridge::Conn& c, const std::string& m) {
        answerAll(c, m);
        if (ScriptedBridge::actionOf(m) == "open") c.ping();
    });
    Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    // The test makes no call on the port here, so the pong has to come from the worker by itself.
    EXPECT_TRUE(within5s([&] { return bridge.pongs() == 1; }));
    EXPECT_TRUE(port.Write({1}));
    port.Close();
    EXPECT_EQ(count("ERROR"), 0u) << logText();
}

TEST_F(KeepAlive, AQuietBridgeIsPingedAndKept) {
    ScriptedBridge bridge(answerAll);
    Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
    ASSERT_TRUE(port.Open());
    // Reaching a third ping shows that the earlier ones were answered and did not end the
    // connection. At half a second each, this takes well under the limit of 5 s.
    EXPECT_TRUE(within5s([&] { return bridge.pings() >= 3; })) << logText();
    EXPECT_TRUE(port.isOpened());
    EXPECT_TRUE(port.Write({1}));
    port.Close();
    EXPECT_EQ(count("ERROR"), 0u) << logText();
}

TEST_F(KeepAlive, ABridgeThatAnswersNothingIsGivenUpOnce) {
    for (const bool waiting : {false, true}) {
        // Calls the override of this fixture, so it renews the log and sets the short ping
        // interval again.
        SetUp();
        SCOPED_TRACE(waiting ? "a read waits" : "the port is left alone");
        ScriptedBridge bridge([&](ScriptedBridge::Conn& c, const std::string& m) {
            if (ScriptedBridge::actionOf(m) != "open") return;
            c.send(ScriptedBridge::response("open", true));
            // Reads nothing more for a while: no pong goes back.
            std::this_thread::sleep_for(std::chrono::seconds(4));
        });
        Port port("ttyUSB0@" + bridge.address(), 115200, false, false);
        ASSERT_TRUE(port.Open());
        if (waiting) {
            // Much longer than the bound below, so a read that returns in under 5 s was ended by
            // the lost connection and not by its own time-out.
            port.setReadTimeout(10);
            const auto t0 = Clock::now();
            EXPECT_EQ(port.Read(4), Bytes{});
            EXPECT_LT(since(t0), 5);
        }
        // When no read waits, nothing in the test prompts the check; the worker must notice the
        // missing pongs alone.
        EXPECT_TRUE(within5s([&] { return !port.isOpened(); }));
        port.Close(true);
        EXPECT_EQ(count("ERROR _process_websock (ttyUSB0, " + bridge.address() + "):"), 1u)
            << logText();
        // Exactly one record, whether or not a read was waiting: raising is off, so the read adds
        // none.
        EXPECT_EQ(count("ERROR"), 1u) << logText();
    }
}

// Nested empty arrays: nested(3) is "[[[]]]".
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A hostile or broken bridge: whatever it sends ends the connection cleanly, with one record
// of why, and never grows the tool's memory without bound.
struct HostileCase {
    const char* name;
    bool before_open_answer;  // sent instead of the open's answer, else after it
    std::function<void(ScriptedBridge::Conn&)> send;
    // The text that must directly follow the address in the worker's error record.
    const char* reason;
};
const HostileCase kHostileCases[] = {
    {"DeepResponse", true,
     [](ScriptedBridge::Conn& c) {
         // 30000 levels are 60000 brackets, which stays below the limit of 65536 bytes, so it is
         // the depth that ends the connection and not the size.
         c.send("{\"response\": " + nested(30000) + ", \"done\": true}");
     },
     "nested deeper than 8 levels"},
    {"DeepBuff", false,
     [](ScriptedBridge::Conn& c) {
         // The same depth inside "buff", where numbers are expected, so the limit has to hold on
         // the data path as well.
         c.send("{\"action\": \"data\", \"params\": {\"buff\": " + nested(30000) + "}}");
     },
     "nested deeper than 8 levels"},
    {"Oversized", true,
     [](ScriptedBridge::Conn& c) {
         // The padding alone is 71680 characters. The answer would otherwise be a valid one, so
         // only its size can cause the failure.
         c.send("{\"response\": \"open\", \"done\": true, \"pad\": \"" +
                std::string(70 * 1024, 'x') + "\"}");
     },
     "a message larger than 65536 bytes"},
    {"UnsolicitedAnswers", false,
     [](ScriptedBridge::Conn& c) {
         // 65 is one more than may wait without a request to match them.
         for (int i = 0; i < 65; ++i) c.send(ScriptedBridge::response("write", true));
     },
     "more than 64 answers to no request"},
    {"DataNobodyReads", false,
     [](ScriptedBridge::Conn& c) {
         // 1024 messages of 4096 bytes make exactly 4194304, which is still allowed; number 1025
         // goes over. As text each one is about 20 KB, so the size limit for a single message is
         // not reached.
         const std::string message = ScriptedBridge::data(std::vector<int>(4096, 255));
         for (int i = 0; i < 1025; ++i) c.send(message);
     },
     "more than 4194304 received bytes wait unread"},
};

class HostileBridge : public Bridged, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileBridge, EndsTheConnectionWithOneRecordOfWhy) {
    const HostileCase& c = GetParam();
    ScriptedBridge bridge([&](ScriptedBridge::Conn& conn, const std::string& m) {
        if (ScriptedBridge::actionOf(m) != "open") return;
        // In the cases marked as before the answer, the bad message takes the answer's place and
        // the open never succeeds.
        if (!c.before_open_answer) conn.send(ScriptedBridge::response("open", true));
        c.send(conn);
    });
    Port port("ttyUSB0@" + bridge.address(), 115200, false, true);
    // So the open is false when the bad message came first and true when it follows a normal
    // answer. It does not raise in either case.
    EXPECT_EQ(port.Open(), !c.before_open_answer);
    // A hang guard: going past 4 MiB of unread data means parsing over four million numbers,
    // which takes a minute under the address sanitizer on a busy machine.
    EXPECT_TRUE(bridge.waitEnded(1, 240));
    // Up to 5 s more, since the worker may mark the port as lost a little after the server sees
    // the end.
    for (int i = 0; i < 500 && port.isOpened(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(port.isOpened());
    port.Close(true);
    // The reason has to follow the colon directly, so a general connection error in its place
    // would not match.
    EXPECT_EQ(count("ERROR _process_websock (ttyUSB0, " + bridge.address() + "):" + c.reason), 1u)
        << logText().substr(0, 2000);
    // Also rules out a "NO response" line: an open whose connection was ended has no missing
    // answer to report. Only the start of the log is printed, as it can be long here.
    EXPECT_EQ(count("ERROR"), 1u) << logText().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Bridged, HostileBridge, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridged, AHostInfoAnswerTooDeepOrTooLargeIsRefused) {
    struct Case {
        std::string answer, refused;
    };
    // The same two limits as for an open port, here on the separate connection that fetches the
    // adapter list.
    const Case cases[] = {
        {"{\"response\": \"info\", \"done\": true, \"info\": " + nested(30000) + "}",
         "nested deeper than 8 levels"},
        {"{\"response\": \"info\", \"done\": true, \"info\": [], \"pad\": \"" +
             std::string(70 * 1024, 'x') + "\"}",
         "a message larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        ScriptedBridge bridge(
            [&](ScriptedBridge::Conn& conn, const std::string&) { conn.send(c.answer); });
        const auto t0 = Clock::now();
        // Asked directly first, because this result holds the reason as text beside the missing
        // list.
        const BridgeHostInfo answer = WsBridge::queryHostInfo(bridge.address());
        // A refusal must come as soon as the answer is seen, not after a time-out.
        EXPECT_LT(since(t0), 2.0);
        EXPECT_FALSE(answer.info.has_value());
        EXPECT_EQ(answer.refused, c.refused);
        std::string refused;
        // A refused answer gives no list at all, which differs from an empty one, and the reason
        // reaches the caller through the second argument.
        EXPECT_FALSE(Port::bridgePortList(bridge.address(), refused).has_value());
        EXPECT_EQ(refused, c.refused);
    }
}

}  // namespace
}  // namespace ulx
