// The open connections of a server as its caps see them: where each comes from, what it is
// doing and how far it got. It decides who may come in: while the server is short of room (more
// than three quarters of the cap open) no source grows past its share, and at the cap the
// connection that gets least done makes room, taken from the source that holds the most, so
// that neither idle connections, held-back bodies nor churned handshakes of one caller can keep
// another caller out. With room to spare a source may hold any number: behind a balancer every
// honest caller is one source. Pure bookkeeping on the times it is given; not thread-safe (the
// server holds a lock around it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvo::http {

enum class ConnectionPhase {
  Handshaking,  // TLS, before the first request
  Waiting,      // for a request header: a new connection, or one kept alive between requests
  Receiving,    // a request's body
  Answering,    // the handler has the request, or its answer is being written
};

struct ConnectionRules {
  // Open connections at the most; 0: no cap.
  std::size_t maxConnections = 0;
  // Open connections of one source at the most while the server is short of room (always
  // without a cap); 0: no share.
  std::size_t perSource = 0;
  // How long a connection is spared in each phase but answering: a new connection waiting for
  // its first request or in its handshake, one kept alive between requests, a body.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(1);
  // A body that arrives slower than this (bytes a second) past its grace gets nothing done and
  // may be closed to make room.
  std::size_t minimumBodyRate = 1024;
};

class ConnectionTable {
 public:
  using Id = std::uint64_t;
  using Time = std::chrono::steady_clock::time_point;

  explicit ConnectionTable(ConnectionRules rules) : rules_(rules) {}

  enum class Verdict {
    Admitted,   // in the table, after `evicted` (if any) was taken out to make room
    OverShare,  // its source holds its share, every one getting something done; not in the table
    Full,       // at the cap, and every open connection is getting something done
  };
  // Why a connection was taken out to make room.
  enum class Room {
    Share,  // its source, at its share, made room for its own new connection
    Cap,    // at the cap, for another connection
  };
  struct Admission {
    Verdict verdict = Verdict::Admitted;
    std::optional<Id> evicted;  // taken out of the table: its connection is to be closed
    Room evictedFor = Room::Cap;
  };
  // A new connection from `source` (an address as text). While the server is short of room, a
  // source at its share makes room from its own connections that wait for a request, or get
  // nothing done (never a handshake), or is refused; without `share` it may hold any number (a
  // trusted proxy, whose requests each speak for a caller: moveTo()).
  Admission admit(Id id, const std::string& source, Time now, bool share = true);

  // The connection's phase from now on; a body's count starts again at Receiving.
  void setPhase(Id id, ConnectionPhase phase, Time now);
  // Bytes of the body in progress that arrived.
  void addBody(Id id, std::size_t bytes);
  // Whether the request being answered may be given up at the cap like an idle connection (an
  // answer that waits on something slow elsewhere).
  void setYields(Id id, bool yields);
  // The connection speaks for another source from now on (a caller behind a trusted proxy);
  // false, and nothing changes, when the server is short of room and that source holds its
  // share already.
  bool moveTo(Id id, const std::string& source);
  void remove(Id id);

  // The connection the cap would close now to make room for one from `newcomer`, without
  // taking it out: one that gets nothing done past its grace (waiting for a request or a
  // handshake, a body slower than the minimum rate, or an answer that yields), of the
  // newcomer's own source or one that holds more, from the source that holds the most, the
  // least done first, then the one at it longest; failing that, one still in its grace from a
  // source that holds more than one connection beyond the newcomer's.
  std::optional<Id> choose(Time now, const std::string& newcomer) const;

  std::size_t size() const { return entries_.size(); }
  // Requests between their header and the end of their answer.
  std::size_t inProgress() const { return inProgress_; }
  std::size_t heldBy(const std::string& source) const;
  // Whether sources are held to their share now: more than three quarters of the cap open, or
  // always without a cap.
  bool shortOfRoom() const;
  // The connections waiting for a request or a handshake: a stop closes them at once.
  std::vector<Id> waiting() const;

 private:
  struct Entry {
    std::string source;
    ConnectionPhase phase = ConnectionPhase::Waiting;
    Time since{};
    std::size_t body = 0;
    bool yields = false;
  };
  bool fresh(const Entry& e, Time now) const;
  bool givesWay(const Entry& e, Time now) const;
  template <class Eligible>
  std::optional<Id> pick(Eligible&& eligible, bool bySource) const;
  std::optional<Id> chooseOwn(Time now, const std::string& source) const;
  static bool counts(ConnectionPhase p) {
    return p == ConnectionPhase::Receiving || p == ConnectionPhase::Answering;
  }
  void drop(std::unordered_map<Id, Entry>::iterator it);

  ConnectionRules rules_;
  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, std::size_t> perSource_;
  std::size_t inProgress_ = 0;
};

}  // namespace orvo::http
