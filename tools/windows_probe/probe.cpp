// Windows probe: checks, under Wine, that the cross-built libraries work (OpenSSL, fmt, spdlog,
// Asio) and records how Wine's serial emulation answers the Win32 calls the tool's serial line
// will make. Each finding is one line "fact: <topic>: <what happened>"; a failed check is
// "FAIL: ..." and makes the exit status 1.
//
//   windows_probe noop                     start and end (Wine's start-up time)
//   windows_probe all COMn TCP-PORT TEXT   everything, against tools/windows_probe/peer.py;
//                                          TEXT is "Привет" as UTF-8 on the command line
//   windows_probe ctrlc                    waits for Ctrl+C (the caller sends SIGINT)
//   windows_probe console                  run on a terminal: the console's answers
//   windows_probe args TEXT                the code pages and TEXT ("Привет") as received
//   windows_probe child HANDLE             reads a key from an inherited pipe handle
// winsock2.h before windows.h, the other Windows headers after it (they use its types).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wincrypt.h>
// clang-format on
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Raised by check alone and read by main for the exit status. What fact records does not count as
// a failure.
int failures = 0;

// Flushed line by line: the child process of probeChild is killed while it sleeps, and text still
// in its buffer would be lost.
void fact(const std::string& topic, const std::string& what) {
    std::printf("fact: %s: %s\n", topic.c_str(), what.c_str());
    std::fflush(stdout);
}

// Reports and carries on, so one run collects as many findings as it can. A caller that cannot go
// on without the result has to return by itself.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        std::fflush(stdout);
        ++failures;
    }
}

// The default argument is evaluated at the call, so this must be called before another Win32 call
// replaces the thread's error code. Functions that return their error code directly pass it in.
// IGNORE_INSERTS is needed because system messages may contain placeholders like %1 for which no
// arguments are given. The trailing line break is cut to keep each finding on one line.
std::string lastError(DWORD code = GetLastError()) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return fmt::format("error {} ({})", code, s.empty() ? "no text" : s);
}

using Clock = std::chrono::steady_clock;
// A steady clock, so setting the system time during a run does not distort a measurement.
// Fractions are cut off: 1.9 ms counts as 1.
long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// "COM12" becomes \\.\COM12, the form that also works above COM9. The name is widened byte by
// byte, which is right for ASCII only.
std::wstring devicePath(const std::string& com) {
    std::wstring w(com.begin(), com.end());
    return L"\\\\.\\" + w;
}

// --- Libraries ----------------------------------------------------------------------------

void probeOpenSsl() {
    // A known-answer test: the SHA-256 of "abc" is a published value. Each byte is printed as two
    // lower-case digits, so the 32 bytes give the 64 characters compared below.
    unsigned char digest[32];
    unsigned int len = 0;
    const char* abc = "abc";
    EVP_Digest(abc, 3, digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    check(hex == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
          "SHA-256 of abc");

    // 12 bytes is GCM's default IV length, so no call to set the length is needed, and 16 bytes is
    // the full tag.
    unsigned char key[32], iv[12], tag[16];
    check(RAND_bytes(key, sizeof key) == 1 && RAND_bytes(iv, sizeof iv) == 1, "RAND_bytes");
    const std::string plain = "the quick brown fox, over AES-256-GCM";
    // GCM adds no padding, so the sealed text is exactly as long as the plain text and both
    // buffers have the same size.
    std::vector<unsigned char> sealed(plain.size()), opened(plain.size());
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, sealed.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, sealed.data() + n, &n);
    // The tag exists only after EVP_EncryptFinal_ex has run, so this order must stay.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    // Decrypts with the same context, which the init call sets up anew. With tamper set, one bit
    // of a copy is flipped, so sealed itself stays intact for another call. The tag has to be set
    // before the final call, which is the one that compares it. EVP_DecryptUpdate has already
    // written to opened by then, so that buffer means something only when the result is true.
    auto open = [&](bool tamper) {
        EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
        std::vector<unsigned char> in = sealed;
        if (tamper) in[0] ^= 1;
        EVP_DecryptUpdate(c, opened.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag);
        return EVP_DecryptFinal_ex(c, opened.data() + n, &n) == 1;
    };
    check(open(false) && std::string(opened.begin(), opened.end()) == plain, "AES-GCM round trip");
    check(!open(true), "AES-GCM refuses a changed byte");
    EVP_CIPHER_CTX_free(c);
    fact("openssl", fmt::format("{}: SHA-256, RAND_bytes and an AES-256-GCM round trip work",
                                OpenSSL_version(OPENSSL_VERSION)));
}

void probeLogging() {
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string path = std::string(tmp) + "windows_probe.log";
    {
        // The last argument truncates an older log, so the text found below comes from this run.
        // The inner block matters too: drop removes the logger from spdlog's registry, and the end
        // of the block releases the last reference, which closes the file before it is read and
        // removed.
        auto file = spdlog::basic_logger_mt("probe", path, true);
        // The width of 3 turns 1 into two blanks and the digit. With the blank of the outer format
        // that makes the three blanks searched for below, which shows that both formatting steps
        // ran.
        file->info("written {} times", fmt::format("{:>3}", 1));
        file->flush();
        spdlog::drop("probe");
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string text(200, '\0');
    // If the file could not be opened the text becomes empty and the check below fails in the
    // normal way.
    text.resize(f ? std::fread(&text[0], 1, text.size(), f) : 0);
    if (f) std::fclose(f);
    check(text.find("written   1 times") != std::string::npos, "spdlog file sink");
    std::remove(path.c_str());
    fact("spdlog", fmt::format("fmt {} and spdlog {}.{}.{} (external fmt) log to a file",
                               FMT_VERSION, SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR, SPDLOG_VER_PATCH));
}

void probeTcp(unsigned short port) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::tcp::socket s(io);
    boost::system::error_code ec;
    // The overloads with an error_code are used so that a failed connection becomes a finding and
    // not an exception.
    s.connect({ip::make_address("127.0.0.1"), port}, ec);
    check(!ec, "TCP connect to the loopback echo server: " + ec.message());
    if (!ec) {
        const std::string hello = "hello over loopback\n";
        boost::asio::write(s, boost::asio::buffer(hello), ec);
        std::string back(hello.size(), '\0');
        // Returns once the buffer is full or an error occurs, so an echo that arrives in several
        // pieces is still put together.
        boost::asio::read(s, boost::asio::buffer(&back[0], back.size()), ec);
        check(!ec && back == hello, "TCP echo");
        fact("asio tcp", "connect, write and read back over 127.0.0.1 work");
    }
    // What a refused connection says (the tool's error texts quote it). Port 1 is closed.
    ip::tcp::socket refused(io);
    refused.connect({ip::make_address("127.0.0.1"), 1}, ec);
    fact("asio tcp refused", fmt::format("error_code {} category {} message \"{}\"", ec.value(),
                                         ec.category().name(), ec.message()));
}

// TLS over loopback against a server whose certificate ($PROBE_TLS_CA, for "localhost") the
// script made; and the Windows ROOT store handed to OpenSSL, which must refuse that server.
void probeTls() {
    char ca[MAX_PATH] = {}, port_text[16] = {};
    // Without both variables there is no server to talk to, and the TLS part is skipped without a
    // finding.
    if (!GetEnvironmentVariableA("PROBE_TLS_CA", ca, sizeof ca) ||
        !GetEnvironmentVariableA("PROBE_TLS_PORT", port_text, sizeof port_text))
        return;
    namespace asio = boost::asio;
    namespace ssl = asio::ssl;
    // One complete connection with its own context, so certificates loaded for one attempt cannot
    // help the other. Returns the first error met and the number of ROOT certificates that OpenSSL
    // accepted, which stays 0 when the CA file is used.
    auto attempt = [&](bool with_ca) {
        asio::io_context io;
        ssl::context ctx(ssl::context::tls_client);
        int from_root = 0;
        if (with_ca) {
            ctx.load_verify_file(ca);
        } else if (HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT")) {
            // The store belongs to the SSL context, so it must not be freed here.
            X509_STORE* x509_store = SSL_CTX_get_cert_store(ctx.native_handle());
            // Each call frees the certificate context passed in and returns the next one, with
            // null at the end. A loop that runs to its end therefore leaves nothing to free;
            // leaving it early would.
            for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));) {
                const unsigned char* der = c->pbCertEncoded;
                // d2i_X509 moves the pointer it is given, hence the separate variable der. Adding
                // to the store takes a reference of its own, so X509_free is right whether or not
                // the certificate was accepted. One that OpenSSL cannot parse is skipped.
                if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
                    if (X509_STORE_add_cert(x509_store, x) == 1) ++from_root;
                    X509_free(x);
                }
            }
            CertCloseStore(store, 0);
        }
        ctx.set_verify_mode(ssl::verify_peer);
        ssl::stream<asio::ip::tcp::socket> s(io, ctx);
        s.set_verify_callback(ssl::host_name_verification("localhost"));
        SSL_set_tlsext_host_name(s.native_handle(), "localhost");
        boost::system::error_code ec;
        s.next_layer().connect({asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(std::stoi(port_text))},
                               ec);
        if (!ec) s.handshake(ssl::stream_base::client, ec);
        if (!ec) {
            const std::string hello = "hello over TLS\n";
            std::string back(hello.size(), '\0');
            asio::write(s, asio::buffer(hello), ec);
            if (!ec) asio::read(s, asio::buffer(&back[0], back.size()), ec);
            // A transport error passes here because the caller receives ec and judges it; only a
            // wrong echo is counted at this place.
            check(ec || back == hello, "TLS echo");
        }
        return std::make_pair(ec, from_root);
    };
    const auto with_ca = attempt(true);
    check(!with_ca.first, "TLS with the server's CA: " + with_ca.first.message());
    fact("tls", "with the CA file: " + (with_ca.first ? with_ca.first.message()
                                                      : "handshake, write and read back work"));
    const auto with_root = attempt(false);
    check(with_root.first.value() != 0, "TLS refuses a server the ROOT store does not vouch for");
    fact("tls with the ROOT store",
         fmt::format("{} certificates added to OpenSSL's store; the self-signed server: \"{}\"",
                     with_root.second, with_root.first ? with_root.first.message() : "accepted"));
}

// --- Serial line, raw Win32 ---------------------------------------------------------------

struct Line {
    // Owns the handle and closes it in the destructor. Code that closes it by hand must set it
    // back to INVALID_HANDLE_VALUE, or it would be closed twice; for the same reason a Line is
    // passed by reference and not copied.
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Line() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    void send(const std::string& text) {
        DWORD n = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    }
    // The total limit for a read is multiplier times the bytes asked for, plus constant: 100 x 10
    // + 0 gives 1000 ms. The interval limits the gap between two bytes. A value of 0 switches that
    // limit off, so three zeros wait until the whole count has come. Writes made under these
    // settings get 2 seconds.
    void timeouts(DWORD interval, DWORD multiplier, DWORD constant) {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = interval;
        t.ReadTotalTimeoutMultiplier = multiplier;
        t.ReadTotalTimeoutConstant = constant;
        t.WriteTotalTimeoutConstant = 2000;
        check(SetCommTimeouts(h, &t) != 0, "SetCommTimeouts: " + lastError());
    }
    // ReadFile of up to n bytes: count and milliseconds.
    std::pair<DWORD, long> read(DWORD n, std::vector<unsigned char>* out = nullptr) {
        std::vector<unsigned char> buf(n);
        DWORD got = 0;
        const auto t = Clock::now();
        const BOOL ok = ReadFile(h, buf.data(), n, &got, nullptr);
        const long ms = msSince(t);
        // A read that runs into its time-out still succeeds and just returns fewer bytes, possibly
        // none. A failure here is therefore a real error, and callers see a time-out in the count.
        check(ok != 0, "ReadFile: " + lastError());
        if (out) out->assign(buf.begin(), buf.begin() + got);
        return {got, ms};
    }
    DWORD inQueue() {
        DWORD errors = 0;
        COMSTAT st{};
        // This call is how Win32 hands out the queue lengths; it also clears a pending line error
        // on the way.
        check(ClearCommError(h, &errors, &st) != 0, "ClearCommError: " + lastError());
        return st.cbInQue;
    }
    void drain() {
        // These values make a read return at once with whatever is waiting. They stay in force
        // afterwards, so a caller must set its own time-outs again before its next timed read.
        timeouts(MAXDWORD, 0, 0);
        std::vector<unsigned char> sink;
        // Stops at the first empty read. The limit of 50 rounds, at most 204800 bytes, keeps a
        // peer that goes on sending from holding the probe here.
        for (int i = 0; i < 50 && read(4096, &sink).first > 0; ++i) {
        }
    }
};

bool configure(Line& line, DWORD baud, BYTE parity) {
    // Starts from the line's present settings, so fields not set below keep their values.
    // DCBlength has to be filled in before the structure is passed.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(line.h, &dcb)) {
        check(false, "GetCommState: " + lastError());
        return false;
    }
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = parity;
    dcb.fParity = parity != NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Win32 supports binary mode only, so this must be TRUE. With the flow control and fNull
    // switched off below, XON, XOFF and zero bytes pass as plain data, which the test of all 256
    // byte values needs.
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    // With TRUE, a line error would block further reads and writes until ClearCommError is called.
    dcb.fAbortOnError = FALSE;
    const BOOL ok = SetCommState(line.h, &dcb);
    check(ok != 0, "SetCommState: " + lastError());
    // Read back into a fresh structure, because a setting may be accepted and still not be kept;
    // the finding shows both.
    DCB back{};
    back.DCBlength = sizeof back;
    GetCommState(line.h, &back);
    fact("SetCommState", fmt::format("{} baud parity {}: {}; GetCommState reads back {} baud "
                                     "parity {} bits {} binary {}",
                                     baud, parity, ok ? "accepted" : lastError(), back.BaudRate,
                                     back.Parity, back.ByteSize, static_cast<int>(back.fBinary)));
    return ok != 0;
}

// Runs the raw Win32 calls in an order that matters: the line is opened, configured and drained,
// then measured with blocking calls, then closed and opened again for overlapped I/O. The handle
// used last is closed on return, which leaves the port free for probeAsioSerial.
void probeSerial(const std::string& com) {
    const std::wstring path = devicePath(com);
    Line line;
    auto t = Clock::now();
    line.h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (line.h == INVALID_HANDLE_VALUE) {
        check(false, "CreateFileW " + com + ": " + lastError());
        return;
    }
    fact("CreateFileW", fmt::format("{} opened in {} ms, GetFileType {} (FILE_TYPE_CHAR is 2)", com,
                                    msSince(t), GetFileType(line.h)));

    // Share mode 0: does a second open fail as on Windows?
    HANDLE second = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    fact("share mode 0", second == INVALID_HANDLE_VALUE
                             ? "a second CreateFileW fails: " + lastError()
                             : std::string("a second CreateFileW succeeds too (no exclusivity)"));
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);

    // The forms a user may give: on Windows only the \\.\ form opens COM10 and above.
    for (const char* name : {"COM5", "com5", "\\\\.\\com5", "COM12", "\\\\.\\COM12"}) {
        const std::string n(name);
        HANDLE h =
            CreateFileW(std::wstring(n.begin(), n.end()).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        fact("CreateFileW name " + n, h == INVALID_HANDLE_VALUE ? lastError() : "opens");
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    line.send("TERMIOS after CreateFileW\n");
    Sleep(200);
    if (!configure(line, 115200, NOPARITY)) return;
    line.send("TERMIOS after SetCommState 115200 8N1\n");
    Sleep(200);
    line.drain();

    // Every byte value both ways.
    line.timeouts(0, 0, 1000);
    line.send("SEND 256\n");
    std::vector<unsigned char> got;
    auto r = line.read(256, &got);
    // The length is tested first, so a short answer counts as changed without comparing bytes. The
    // index runs to 255 at most and can be compared with a byte directly.
    bool same = got.size() == 256;
    for (size_t i = 0; same && i < got.size(); ++i) same = got[i] == i;
    fact("bytes from the line",
         fmt::format("{} of 256 in {} ms, {}", r.first, r.second, same ? "unchanged" : "changed"));
    check(same, "all 256 byte values arrive unchanged");
    // Built with an explicit length because the data contains a zero byte. This direction has no
    // check on this side of the line.
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    line.send("RECV 256\n" + all);
    Sleep(300);

    // Read time-outs. Each case: the peer's command, COMMTIMEOUTS, bytes asked for.
    struct Case {
        const char* what;
        const char* command;
        DWORD interval, multiplier, constant, ask;
    };
    // An empty command means that nothing is sent. The interval starts to count only after the
    // first byte: with 50 ms, the pair "2 bytes, 300 ms gap, 2 bytes" should end after the first
    // two, while a 20 ms gap under a limit of 100 ms should not split it. Win32 treats MAXDWORD
    // for both interval and multiplier as a special case: the read returns with the first bytes
    // that come, or after the constant.
    const Case cases[] = {
        {"total 500 ms, 3 bytes waiting, 10 asked", "SEND 3", 0, 0, 500, 10},
        {"total 500 ms, nothing comes, 10 asked", "", 0, 0, 500, 10},
        {"total 500 ms, 3 bytes after 200 ms, 10 asked", "LATER 200 3", 0, 0, 500, 10},
        {"total 500 ms, 10 bytes waiting, 10 asked", "SEND 10", 0, 0, 500, 10},
        {"interval MAXDWORD only (poll), 3 waiting", "SEND 3", MAXDWORD, 0, 0, 10},
        {"interval MAXDWORD only (poll), nothing", "", MAXDWORD, 0, 0, 10},
        {"MAXDWORD/MAXDWORD/500, 3 bytes after 200 ms", "LATER 200 3", MAXDWORD, MAXDWORD, 500, 10},
        {"MAXDWORD/MAXDWORD/500, nothing comes", "", MAXDWORD, MAXDWORD, 500, 10},
        {"MAXDWORD/MAXDWORD/2000, 3 bytes after 200 ms", "LATER 200 3", MAXDWORD, MAXDWORD, 2000,
         10},
        {"MAXDWORD/0/2000 (not special), 3 bytes after 200 ms", "LATER 200 3", MAXDWORD, 0, 2000,
         10},
        {"interval 20 + total 2000, 3 bytes after 200 ms", "LATER 200 3", 20, 0, 2000, 10},
        {"interval 50 ms only, 2 bytes, 300 ms gap, 2 bytes", "SPLIT 2 300 2", 50, 0, 0, 10},
        {"interval 50 + total 1000, 2 bytes, 300 ms gap, 2", "SPLIT 2 300 2", 50, 0, 1000, 10},
        {"interval 100 + total 1000, 2 bytes, 20 ms gap, 2", "SPLIT 2 20 2", 100, 0, 1000, 10},
        {"multiplier 100 x 10 asked + total 0, nothing", "", 0, 100, 0, 10},
    };
    for (const auto& c : cases) {
        // Removes what an earlier case left behind, which would otherwise be counted in this one.
        // It also changes the time-outs, so the case's own values must be set after it.
        line.drain();
        line.timeouts(c.interval, c.multiplier, c.constant);
        if (*c.command) {
            line.send(std::string(c.command) + "\n");
            // Gives the bytes of a SEND time to arrive, so that they are already waiting when the
            // read starts. The LATER and SPLIT cases must not sleep: their delays are meant to
            // fall inside the measured read.
            if (std::strncmp(c.command, "SEND", 4) == 0) Sleep(150);
        }
        r = line.read(c.ask);
        fact("COMMTIMEOUTS " + std::string(c.what),
             fmt::format("{} bytes after {} ms", r.first, r.second));
        Sleep(400);  // the rest of a split send
    }

    // Waiting bytes and input discard.
    line.drain();
    line.send("SEND 7\n");
    Sleep(200);
    // Taken before the purge so that the two queue lengths can be compared. The short read that
    // follows shows whether the bytes are really gone or only the count was reset.
    const DWORD queued = line.inQueue();
    fact("ClearCommError", fmt::format("cbInQue {} with 7 bytes sent by the peer", queued));
    const BOOL purged = PurgeComm(line.h, PURGE_RXCLEAR | PURGE_RXABORT);
    const DWORD after = line.inQueue();
    line.timeouts(0, 0, 300);
    r = line.read(10);
    fact("PurgeComm", fmt::format("{}; cbInQue after it {}; a 300 ms read then got {} bytes",
                                  purged ? "succeeds" : lastError(), after, r.first));

    // Modem lines and drain.
    const BOOL dtr = EscapeCommFunction(line.h, SETDTR);
    // Kept at once, because the next Win32 call may replace the error code before the finding is
    // printed.
    const std::string dtr_error = dtr ? "" : lastError();
    const BOOL clr = EscapeCommFunction(line.h, CLRDTR);
    const std::string clr_error = clr ? "" : lastError();
    fact("EscapeCommFunction", fmt::format("SETDTR {}, CLRDTR {}", dtr ? "succeeds" : dtr_error,
                                           clr ? "succeeds" : clr_error));
    DWORD modem = 0;
    const BOOL ms = GetCommModemStatus(line.h, &modem);
    fact("GetCommModemStatus", ms ? fmt::format("succeeds, status {:#x}", modem) : lastError());
    line.send(std::string(4000, 'x') + "\n");
    // The clock starts after the write has returned, so only the flush is measured.
    t = Clock::now();
    BOOL flushed = FlushFileBuffers(line.h);
    fact("FlushFileBuffers", fmt::format("after a 4000-byte write: {} in {} ms",
                                         flushed ? "succeeds" : lastError(), msSince(t)));
    // The far end stops reading for 2 s: does a write time out, what is queued, does
    // FlushFileBuffers wait for the far end?
    Sleep(200);
    line.send("HOLD 2000\n");
    Sleep(100);
    // Set directly and not through timeouts(), which would fix the write limit at 2000 ms; this
    // case needs 500.
    COMMTIMEOUTS wt{};
    wt.ReadIntervalTimeout = MAXDWORD;
    wt.WriteTotalTimeoutConstant = 500;
    SetCommTimeouts(line.h, &wt);
    // At 115200 baud 256 KiB would take almost 23 seconds, far longer than the 500 ms allowed, so
    // the write cannot finish on the line's own speed.
    const std::string big(256 * 1024, 'y');
    DWORD put = 0;
    t = Clock::now();
    const BOOL wrote = WriteFile(line.h, big.data(), static_cast<DWORD>(big.size()), &put, nullptr);
    // Time and error text are saved before ClearCommError runs, which takes time itself and may
    // replace the error code.
    const long write_ms = msSince(t);
    const std::string write_error = wrote ? "" : lastError();
    DWORD errors = 0;
    COMSTAT st{};
    ClearCommError(line.h, &errors, &st);
    fact("WriteFile to a far end that reads nothing",
         fmt::format("256 KiB, WriteTotalTimeoutConstant 500: {} after {} ms, {} bytes written; "
                     "cbOutQue then {}",
                     wrote ? "returns" : write_error, write_ms, put, st.cbOutQue));
    t = Clock::now();
    flushed = FlushFileBuffers(line.h);
    fact("FlushFileBuffers while the far end reads nothing (for 2 s from the write)",
         fmt::format("{} after {} ms", flushed ? "returns" : lastError(), msSince(t)));
    // Ends the long run of "y", so that the next command starts on a line of its own. The pause
    // after it outlasts the 2000 ms of the HOLD command.
    line.send("\n");
    Sleep(2500);

    // Speed and parity changes reach the Linux line.
    configure(line, 9600, EVENPARITY);
    line.send("TERMIOS after SetCommState 9600 8E1\n");
    Sleep(200);
    configure(line, 115200, NOPARITY);
    Sleep(100);
    // The port was opened with share mode 0, so it has to be released before it is opened again
    // below. Resetting the handle keeps the destructor from closing it a second time.
    CloseHandle(line.h);
    line.h = INVALID_HANDLE_VALUE;

    // Overlapped I/O: a read with a time-out, and a pending read cancelled.
    Line ov;
    ov.h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    if (ov.h == INVALID_HANDLE_VALUE) {
        check(false, "CreateFileW overlapped: " + lastError());
        return;
    }
    COMMTIMEOUTS to{};
    to.ReadTotalTimeoutConstant = 500;
    SetCommTimeouts(ov.h, &to);
    // Must stay alive, like buf, until the read has completed, because the system writes to both.
    // The event is manual-reset, so it remains signalled until a new operation or ResetEvent
    // clears it.
    OVERLAPPED o{};
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A handle opened for overlapped I/O needs an OVERLAPPED for writes too. This one has its own
    // event, so it does not disturb the read's, and the wait for completion is what allows it to
    // live on the stack.
    auto overlappedWrite = [&](const std::string& text) {
        OVERLAPPED w{};
        w.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (!WriteFile(ov.h, text.data(), static_cast<DWORD>(text.size()), &n, &w) &&
            GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(ov.h, &w, &n, TRUE);
        CloseHandle(w.hEvent);
        return n;
    };
    overlappedWrite("LATER 200 3\n");
    unsigned char buf[16];
    DWORD got_n = 0;
    t = Clock::now();
    BOOL ok = ReadFile(ov.h, buf, 10, &got_n, &o);
    const DWORD started = ok ? 0 : GetLastError();
    // Waits for the end and fills in the count. Three of ten bytes come after 200 ms, so the read
    // should still last the full 500 ms.
    if (!ok && started == ERROR_IO_PENDING) ok = GetOverlappedResult(ov.h, &o, &got_n, TRUE);
    fact("overlapped ReadFile",
         fmt::format("total 500 ms, 3 bytes after 200 ms: {}, {} bytes "
                     "after {} ms",
                     started == ERROR_IO_PENDING ? "pending" : "immediate", got_n, msSince(t)));
    Sleep(400);
    to = {};
    SetCommTimeouts(ov.h, &to);  // all zero: wait for the whole count
    ResetEvent(o.hEvent);
    ok = ReadFile(ov.h, buf, 10, &got_n, &o);
    const DWORD pending = ok ? 0 : GetLastError();
    Sleep(100);
    // The clock starts right before the cancel, so the finding shows how long the cancelled read
    // takes to end.
    t = Clock::now();
    const BOOL cancelled = CancelIoEx(ov.h, &o);
    // Waits even after the cancel: CancelIoEx only asks for the end, and until it comes the system
    // may still use o and buf.
    const BOOL result = GetOverlappedResult(ov.h, &o, &got_n, TRUE);
    const DWORD why = result ? 0 : GetLastError();
    fact("CancelIoEx", fmt::format("a pending read ({}) cancelled: CancelIoEx {}, the read ends "
                                   "in {} ms with {}",
                                   pending == ERROR_IO_PENDING ? "ERROR_IO_PENDING" : "not pending",
                                   cancelled ? "succeeds" : lastError(), msSince(t),
                                   result ? "success" : lastError(why)));
    CloseHandle(o.hEvent);
}

// --- Serial line through Boost.Asio --------------------------------------------------------

void probeAsioSerial(const std::string& com) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::serial_port port(io);
    boost::system::error_code ec;
    port.open(com, ec);
    if (ec) {
        check(false, "asio serial_port open " + com + ": " + ec.message());
        return;
    }
    port.set_option(asio::serial_port::baud_rate(115200), ec);
    check(!ec, "asio baud_rate: " + ec.message());
    port.set_option(asio::serial_port::character_size(8));
    port.set_option(asio::serial_port::parity(asio::serial_port::parity::none));
    port.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one));
    port.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none));
    asio::write(port, asio::buffer(std::string("TERMIOS after asio set_option 115200\n")));

    // A read that gives up after a time-out: a timer cancels it.
    auto timedRead = [&](size_t n, int ms) {
        std::vector<unsigned char> buf(n);
        size_t got = 0;
        boost::system::error_code read_ec;
        bool done = false;
        asio::steady_timer timer(io, std::chrono::milliseconds(ms));
        auto t = Clock::now();
        long cancelled_at = -1;
        asio::async_read(port, asio::buffer(buf), [&](boost::system::error_code e, size_t k) {
            read_ec = e;
            got = k;
            done = true;
            timer.cancel();
        });
        timer.async_wait([&](boost::system::error_code e) {
            // An expired timer's handler may already be queued when the read cancels it, and then
            // it arrives without an error. Testing done keeps it from cancelling a read that is
            // over.
            if (!e && !done) {
                cancelled_at = msSince(t);
                port.cancel();
            }
        });
        // The previous run left the context stopped; without the restart, run() would return at
        // once on the next call.
        io.restart();
        io.run();
        return std::make_tuple(got, read_ec, msSince(t), cancelled_at);
    };
    Sleep(200);
    asio::write(port, asio::buffer(std::string("SEND 8\n")));
    auto [got, e1, ms1, c1] = timedRead(8, 1000);
    fact("asio serial read", fmt::format("8 bytes asked, {} came in {} ms ({})", got, ms1,
                                         e1 ? e1.message() : "no error"));
    check(got == 8, "asio serial_port reads 8 bytes");
    // Nothing was asked of the peer, so the timer should fire near 300 ms. The distance between
    // the two times is what the cancel itself costs.
    auto [got2, e2, ms2, c2] = timedRead(8, 300);
    fact("asio serial read cancelled", fmt::format("nothing comes, 300 ms timer: cancel at {} ms, "
                                                   "handler after {} ms with \"{}\", {} bytes",
                                                   c2, ms2, e2.message(), got2));
    asio::write(port, asio::buffer(std::string("SEND 4\n")));
    auto [got3, e3, ms3, c3] = timedRead(4, 1000);
    fact("asio serial read after a cancel", fmt::format("{} of 4 bytes in {} ms", got3, ms3));
    check(got3 == 4, "asio serial_port reads after a cancelled read");
    (void)c1;
    (void)c3;
    (void)e3;

    // What opening a missing port and a file that is not a serial line says.
    asio::serial_port missing(io);
    missing.open("COM9", ec);
    fact("asio open missing COM9", fmt::format("value {} \"{}\"", ec.value(), ec.message()));
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string file = std::string(tmp) + "not_a_line.txt";
    // Creates an empty file, used to see how opening a serial port and GetCommState answer for
    // something that is no serial line. It is removed only after its handle is closed, since
    // Windows does not delete a file held open without delete sharing.
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) std::fclose(f);
    asio::serial_port plain(io);
    plain.open(file, ec);
    fact("asio open a plain file", fmt::format("value {} \"{}\"", ec.value(), ec.message()));
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const BOOL st = GetCommState(h, &dcb);
    fact("GetCommState on a plain file", st ? "succeeds" : lastError());
    CloseHandle(h);
    std::remove(file.c_str());
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const BOOL nst = GetCommState(nul, &dcb);
    fact("GetCommState on NUL", nst ? "succeeds" : lastError());
    CloseHandle(nul);
}

// --- Console, arguments, processes, files, certificates -----------------------------------

std::string utf8(const std::wstring& w) {
    // WideCharToMultiByte treats a length of 0 as an error, so an empty string is answered here.
    // Otherwise the first call returns the size needed and the second one converts. With an
    // explicit length no terminating zero is counted.
    if (w.empty()) return "";
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

std::string hexOf(const std::string& s) {
    std::string h;
    // The loop variable is unsigned so that 0xd0 prints as "d0" and not as a negative number.
    for (unsigned char c : s) h += fmt::format("{:02x}", c);
    return h;
}

// The argument at index i is "Привет" as UTF-8 on the Linux side.
void probeConsole(int i, const char* ansi_arg) {
    const std::string want = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";  // Привет
    int n = 0;
    // Splits the original UTF-16 command line again, because the argv of main has already gone
    // through the ANSI code page and may have lost letters. Both lists start with the program's
    // name, so index i means the same argument in each.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    const std::string from_wide = wide && n > i ? utf8(wide[i]) : "";
    // The list and its strings are one block, so this single call frees them all. It has to come
    // after the conversion above.
    LocalFree(wide);
    fact("arguments",
         fmt::format("GetACP {} GetConsoleCP {} GetConsoleOutputCP {}; argv[{}] (ANSI) "
                     "bytes {}; from GetCommandLineW as UTF-8 {}",
                     GetACP(), GetConsoleCP(), GetConsoleOutputCP(), i, hexOf(ansi_arg),
                     from_wide == want ? "equal to the UTF-8 given" : hexOf(from_wide)));
    fact("utf-8 output", "written as bytes: " + want);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const BOOL ok = GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info);
    // Both borders belong to the window, hence the 1: from 0 to 79 there are 80 columns.
    fact("console width",
         ok ? fmt::format("{} columns", info.srWindow.Right - info.srWindow.Left + 1)
            : "GetConsoleScreenBufferInfo on the redirected output: " + lastError());
    DWORD mode = 0;
    fact("console mode", GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)
                             ? fmt::format("output mode {:#x}", mode)
                             : "GetConsoleMode on the redirected output: " + lastError());
}

// Starts this program again in child mode with one inherited pipe end, inside a job that ends the
// child when it is closed. The finding tells whether the handle list, the job limit and the kill
// on close work.
void probeChild() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    check(CreatePipe(&read_end, &write_end, &sa, 0) != 0, "CreatePipe");
    // The security attributes made both ends inheritable. The child must not get the write end: as
    // long as it held a copy, it could not see the end of the pipe after the parent closed its
    // own.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    // Only the pipe's read end is handed to the child (not every inheritable handle).
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size that the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    // The list stores the address of read_end and not its value, so the variable has to live as
    // long as the list. The buffer attrs must outlive the list for the same reason.
    const BOOL listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  &read_end, sizeof read_end, nullptr, nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list;
    // The path is quoted in case it contains blanks. An inherited handle has the same value in the
    // child, so its number is enough for runChild. CreateProcessW may write into the command line,
    // so it gets a modifiable string.
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" child " +
                       std::to_wstring(reinterpret_cast<uintptr_t>(read_end));
    PROCESS_INFORMATION pi{};
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    const BOOL limited =
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // A handle list works only with inheritance switched on, which is the TRUE here. The child
    // starts suspended so that it is in the job before it executes anything; ResumeThread lets it
    // go.
    const BOOL created = CreateProcessW(self, &cmd[0], nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
    if (!created) {
        check(false, "CreateProcessW: " + lastError());
        return;
    }
    const BOOL assigned = AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(read_end);
    const char key[] = "0123456789abcdef";
    DWORD written = 0;
    // The 16 characters go without the terminating zero; runChild reads into 17 zeroed bytes and
    // so has its own.
    WriteFile(write_end, key, 16, &written, nullptr);
    CloseHandle(write_end);
    Sleep(1500);  // the child prints what it read, then sleeps
    auto t = Clock::now();
    CloseHandle(job);
    // The child sleeps for 30 seconds, of which at most a few have passed. An end within these 5
    // seconds is therefore due to the closed job and not to the child finishing by itself.
    const DWORD ended = WaitForSingleObject(pi.hProcess, 5000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    fact("child process",
         fmt::format("handle list attribute {}, job limit {}, CreateProcessW "
                     "succeeds, AssignProcessToJobObject {}; closing the job {} "
                     "the child ({} ms, exit code {})",
                     listed ? "accepted" : "refused", limited ? "accepted" : "refused",
                     assigned ? "succeeds" : lastError(),
                     ended == WAIT_OBJECT_0 ? "ends" : "does NOT end", msSince(t), code));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    DeleteProcThreadAttributeList(list);
}

int runChild(const char* handle_text) {
    // Reverses the conversion in probeChild: the decimal text becomes the handle value again.
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(handle_text)));
    char key[17] = {};
    DWORD n = 0;
    const BOOL ok = ReadFile(h, key, 16, &n, nullptr);
    fact("child's inherited handle", ok ? fmt::format("read {} bytes: {}", n, key) : lastError());
    Sleep(30000);
    return 0;
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    // A missing or unconvertible SID gives "?", so the findings can be printed without further
    // tests. The text is allocated by the system and freed with LocalFree.
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return "?";
    std::string s = utf8(text);
    LocalFree(text);
    return s;
}

std::string aclText(PACL acl) {
    // No DACL and an empty one are opposites in Windows: the first lets everyone in, the second
    // nobody. They must be told apart in the output.
    if (!acl) return "no DACL (everyone)";
    std::string out;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // The type in the header decides which structure follows, so only this type is read
        // further and others are listed by number. The SID begins at SidStart and runs on behind
        // it, which is why its address is passed.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            out += fmt::format("{}allow {} {:#x}", out.empty() ? "" : ", ",
                               sidText(&allowed->SidStart), allowed->Mask);
        } else {
            out += fmt::format("{}ace type {}", out.empty() ? "" : ", ", header->AceType);
        }
    }
    return out.empty() ? "empty DACL" : out;
}

// Shows the access list a new file gets by default, then replaces it with one for the current user
// and reads it back, and finally tries two ways of replacing the file. The file is created empty
// and closed first, since only its name is needed.
void probeFileAcl(const std::wstring& path, const std::string& where) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        fact("file ACL " + where, "CreateFileW: " + lastError());
        return;
    }
    CloseHandle(f);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Returns the error code itself, so it is passed to lastError(). The owner and the DACL point
    // into sd, which therefore may be freed only after they have been printed.
    DWORD r = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &sd);
    fact("file ACL " + where + " new file",
         r ? lastError(r) : "owner " + sidText(owner) + "; " + aclText(dacl));
    // Owner only, not inherited: what the tool will write for a new keys file.
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    std::vector<BYTE> user_buf(256);
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, user_buf.data(), static_cast<DWORD>(user_buf.size()),
                        &len);
    CloseHandle(token);
    // Points into user_buf, so the buffer has to stay until the last finding that prints this SID.
    PSID me = reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid;
    EXPLICIT_ACCESSW ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = SET_ACCESS;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries a SID and not a name, hence the cast.
    ea.Trustee.ptstrName = static_cast<LPWSTR>(me);
    PACL mine = nullptr;
    SetEntriesInAclW(1, &ea, nullptr, &mine);
    // The PROTECTED flag cuts off inheritance. Without it the entries of the parent folder would
    // be added to the single one set here.
    r = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, mine, nullptr);
    LocalFree(mine);
    if (sd) LocalFree(sd);
    // Cleared before the second query, so that the LocalFree after it cannot release the first
    // descriptor again if the query fails.
    sd = nullptr;
    dacl = nullptr;
    const DWORD back =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd);
    fact("file ACL " + where + " owner-only DACL",
         fmt::format("SetNamedSecurityInfoW {}; reads back {}; process user {}",
                     r ? lastError(r) : "succeeds", back ? lastError(back) : aclText(dacl),
                     sidText(me)));
    if (sd) LocalFree(sd);
    // Atomic replacement.
    const std::wstring next = path + L".new";
    f = CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    const BOOL replaced = ReplaceFileW(path.c_str(), next.c_str(), nullptr, 0, nullptr, nullptr);
    const std::string replace_result = replaced ? "succeeds" : lastError();
    // A successful ReplaceFileW has used up the ".new" file, so it is made again for the second
    // method. The first result was saved above, before these calls could replace the error code.
    f = CreateFileW(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    const BOOL moved =
        MoveFileExW(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    fact("file replace " + where, fmt::format("ReplaceFileW {}, MoveFileExW(REPLACE_EXISTING | "
                                              "WRITE_THROUGH) {}",
                                              replace_result, moved ? "succeeds" : lastError()));
    // The Linux side looks at what is left in its folder.
    if (path.rfind(L"Z:", 0) != 0) DeleteFileW(path.c_str());
}

// What Wine makes of files the Linux side wrote with the given modes ($PROBE_ACL_DIR, Z:\...).
void probeLinuxModes() {
    char dir[MAX_PATH] = {};
    // Without the variable there are no prepared files, and this part is skipped. The files are
    // expected under the names mode600, mode640 and mode644.
    if (!GetEnvironmentVariableA("PROBE_ACL_DIR", dir, sizeof dir)) return;
    for (const char* mode : {"600", "640", "644"}) {
        const std::string path = std::string(dir) + "\\mode" + mode;
        const std::wstring wpath(path.begin(), path.end());
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD r = GetNamedSecurityInfoW(
            wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &owner, nullptr, &dacl, nullptr, &sd);
        fact(std::string("file ACL of a Linux file of mode ") + mode,
             r ? lastError(r) : "owner " + sidText(owner) + "; " + aclText(dacl));
        if (sd) LocalFree(sd);
    }
}

// Run on a terminal: what the console says of itself.
int runConsole() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const BOOL ok = GetConsoleScreenBufferInfo(out, &info);
    fact("console on a terminal",
         ok ? fmt::format("{} columns", info.srWindow.Right - info.srWindow.Left + 1)
            : "GetConsoleScreenBufferInfo: " + lastError());
    DWORD mode = 0;
    const BOOL got = GetConsoleMode(out, &mode);
    // Adds the flag to the mode just read, so the other bits survive. When reading the mode
    // failed, setting it is not tried.
    const BOOL vt = got && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const BOOL cp = SetConsoleOutputCP(CP_UTF8);
    fact("console modes on a terminal",
         fmt::format("GetConsoleMode {}, SetConsoleMode(VIRTUAL_TERMINAL_PROCESSING) {}, "
                     "SetConsoleOutputCP(CP_UTF8) {}",
                     got ? fmt::format("{:#x}", mode) : lastError(), vt ? "succeeds" : lastError(),
                     cp ? "succeeds" : lastError()));
    const wchar_t text[] = L"\x041f\x0440\x0438\x0432\x0435\x0442\n";
    DWORD n = 0;
    // The length is six letters and the line break, without the terminating zero. The text is
    // UTF-16, so it does not depend on the output code page.
    const BOOL wrote = WriteConsoleW(out, text, 7, &n, nullptr);
    fact("WriteConsoleW", wrote ? "succeeds (the line above this one)" : lastError());
    return 0;
}

void probeCertificates() {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        fact("certificate store", "CertOpenSystemStoreW ROOT: " + lastError());
        return;
    }
    int count = 0;
    // Runs to the end of the store, so the last call has freed the last certificate context and
    // only the store is left to close.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
        ++count;
    CertCloseStore(store, 0);
    fact("certificate store", fmt::format("ROOT holds {} certificates", count));
}

// Links runCtrlC with its handler, which Windows calls on a thread of its own. It has to exist
// before the handler is registered.
HANDLE ctrl_event = nullptr;
BOOL WINAPI onControl(DWORD type) {
    fact("console control", fmt::format("handler called with {} (CTRL_C_EVENT is 0)", type));
    SetEvent(ctrl_event);
    // TRUE means handled. With FALSE the default handler would be next, and it ends the process
    // before runCtrlC can report.
    return TRUE;
}

int runCtrlC() {
    ctrl_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const BOOL set = SetConsoleCtrlHandler(onControl, TRUE);
    // Printed and flushed only after the handler is in place, so a caller that waits for this line
    // does not send its signal too early.
    std::printf("ready (SetConsoleCtrlHandler %s)\n", set ? "succeeds" : lastError().c_str());
    std::fflush(stdout);
    const DWORD r = WaitForSingleObject(ctrl_event, 10000);
    std::printf("ctrlc: %s\n", r == WAIT_OBJECT_0 ? "handled" : "no handler call in 10 s");
    std::fflush(stdout);
    // The same status in both cases: it shows that the process reached its own end, and the line
    // above tells whether the handler was called.
    return 3;
}

}  // namespace

// Picks the mode from the first argument, with noop as the default. The "all" run does the raw
// serial probe before the Asio one, which needs the port released, and ends with status 1 when a
// check has failed.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "noop";
    if (mode == "noop") return 0;
    if (mode == "ctrlc") return runCtrlC();
    if (mode == "console") return runConsole();
    if (mode == "args" && argc > 2) {
        probeConsole(2, argv[2]);
        return 0;
    }
    if (mode == "child" && argc > 2) return runChild(argv[2]);
    // The full run reads argv[2] to argv[4], hence at least five entries. A mode that lacks its
    // own argument also ends up here.
    if (mode != "all" || argc < 5) {
        std::fprintf(stderr, "usage: windows_probe noop | ctrlc | all COMn TCP-PORT TEXT\n");
        return 2;
    }
    const std::string com = argv[2];
    probeOpenSsl();
    probeLogging();
    probeTcp(static_cast<unsigned short>(std::stoi(argv[3])));
    probeTls();
    probeSerial(com);
    probeAsioSerial(com);
    // TEXT stands at index 4 in this mode and at index 2 in args mode; probeConsole needs the
    // index to find the same argument in the UTF-16 command line.
    probeConsole(4, argv[4]);
    probeChild();
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    probeFileAcl(std::wstring(tmp) + L"probe_secret.txt", "in the prefix's temp folder (C:)");
    char acl_dir[MAX_PATH] = {};
    if (GetEnvironmentVariableA("PROBE_ACL_DIR", acl_dir, sizeof acl_dir)) {
        const std::string dir(acl_dir);
        probeFileAcl(std::wstring(dir.begin(), dir.end()) + L"\\owner_only",
                     "on the Linux file system (Z:)");
    }
    probeLinuxModes();
    probeCertificates();
    std::printf("%s\n", failures ? "probe: FAILED" : "probe: all checks passed");
    return failures ? 1 : 0;
}
