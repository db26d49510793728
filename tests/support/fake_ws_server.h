// A scriptable WebSocket server on 127.0.0.1 (port chosen by the system)
// standing in for a broker feed. The test starts it (constructor) and stops it
// (stop() or destructor). It records each upgrade request and every frame the
// client sent; the test pushes frames, closes or cuts the connection, or makes
// the server deaf (no close reply, no pongs) to test time-outs.
//
// Threads: the server runs on its own thread; every public method may be
// called from the test thread. Pushes go to the most recent connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrelvane::test {

struct WsFrame {
  std::string data;
  bool binary = false;
  bool operator==(const WsFrame&) const = default;
};

struct WsHandshake {
  std::string target;                               // path and query as sent
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string header(const std::string& name) const;  // first value (any letter case), or empty
};

class FakeWsServer {
 public:
  FakeWsServer();
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  int port() const;
  std::string url(const std::string& path = "/") const;  // "ws://127.0.0.1:<port><path>"

  // Script, set before the client connects.
  // Frames sent right after each accepted upgrade.
  void send_on_connect(std::vector<WsFrame> frames);
  // Answers each received frame with the frames the function gives.
  void reply_with(std::function<std::vector<WsFrame>(const WsFrame&)> script);
  // Refuses upgrades with this HTTP status (0: accept).
  void reject_upgrades(int status);
  // Never reads accepted connections: no close reply, no pong, nothing recorded.
  void deaf_from_start();

  // Actions on the most recent connection.
  void push_text(const std::string& data);
  void push_binary(const std::string& data);
  void close_client(int code = 1000, const std::string& reason = "");
  void cut_client();  // drops the TCP connection without a close frame

  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<WsHandshake> handshakes() const;
  std::vector<WsFrame> received() const;
  bool wait_for_received(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Whether the client's close frame arrived (code recorded), on the most recent connection.
  bool wait_for_client_close(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int client_close_code() const;

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrelvane::test
