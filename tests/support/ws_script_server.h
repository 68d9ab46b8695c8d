// A scripted bridge server for the websocket client's tests: a real websocket server on
// loopback whose answers a test writes as a function of each message received.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulx::testing {

class ScriptedBridge {
  public:
    // One client connection, handed to the script on the connection's own thread.
    class Conn {
      public:
        virtual ~Conn() = default;
        virtual void send(const std::string& text) = 0;
        // Websocket close handshake.
        virtual void close() = 0;
        // The TCP connection goes without a close handshake (a bridge that dies).
        virtual void drop() = 0;
        // Bytes written as they are under the websocket layer (frames no real bridge sends).
        virtual void sendRaw(const std::string& bytes) = 0;
        virtual void ping() = 0;
    };
    using OnMessage = std::function<void(Conn&, const std::string& message)>;

    explicit ScriptedBridge(OnMessage on_message);
    ~ScriptedBridge();
    ScriptedBridge(const ScriptedBridge&) = delete;
    ScriptedBridge& operator=(const ScriptedBridge&) = delete;

    // "127.0.0.1:<port>"
    std::string address() const;
    // Every message received so far, over all connections, in order.
    std::vector<std::string> messages();
    int accepted();
    // Ping and pong frames received from clients so far.
    int pings();
    int pongs();
    // Waits (at most timeout_s) until n connections have ended; false on time-out.
    bool waitEnded(int n, double timeout_s = 10);

    // Answers for scripts: {"response": "<action>", "done": <done>}
    static std::string response(const std::string& action, bool done);
    static std::string data(const std::vector<int>& values);
    // The "action" of a request, or "" when it has none.
    static std::string actionOf(const std::string& message);
    // A websocket frame as the server would write it: FIN set, the opcode, the payload (masked
    // with the given key when there is one, which a server must never do).
    static std::string frame(int opcode, const std::string& payload, const std::string& mask = "");

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread acceptor_thread_;
};

}  // namespace ulx::testing
