#include "support/connectionTable.h"

#include <tuple>

namespace orvo::http {

ConnectionTable::Admission ConnectionTable::admit(Id id, const std::string& source, Time now,
                                                  bool share) {
  Admission out;
  if (share && rules_.perSource > 0 && shortOfRoom() && heldBy(source) >= rules_.perSource) {
    // The source makes room from its own connections, or stays at its share.
    out.evicted = chooseOwn(now, source);
    if (!out.evicted) {
      out.verdict = Verdict::OverShare;
      return out;
    }
    out.evictedFor = Room::Share;
    drop(entries_.find(*out.evicted));
  } else if (rules_.maxConnections > 0 && entries_.size() >= rules_.maxConnections) {
    out.evicted = choose(now, source);
    if (!out.evicted) {
      out.verdict = Verdict::Full;
      return out;
    }
    drop(entries_.find(*out.evicted));
  }
  entries_[id] = Entry{source, ConnectionPhase::Waiting, now, 0, false};
  ++perSource_[source];
  return out;
}

void ConnectionTable::setPhase(Id id, ConnectionPhase phase, Time now) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (counts(e.phase) != counts(phase)) counts(phase) ? ++inProgress_ : --inProgress_;
  if (e.phase != phase) {
    e.phase = phase;
    e.since = now;
    e.body = 0;
  }
  if (phase != ConnectionPhase::Answering) e.yields = false;
}

void ConnectionTable::addBody(Id id, std::size_t bytes) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.body += bytes;
}

void ConnectionTable::setYields(Id id, bool yields) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.yields = yields;
}

bool ConnectionTable::moveTo(Id id, const std::string& source) {
  const auto it = entries_.find(id);
  if (it == entries_.end() || it->second.source == source) return true;
  if (rules_.perSource > 0 && shortOfRoom() && heldBy(source) >= rules_.perSource) return false;
  if (--perSource_[it->second.source] == 0) perSource_.erase(it->second.source);
  it->second.source = source;
  ++perSource_[source];
  return true;
}

void ConnectionTable::remove(Id id) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) drop(it);
}

void ConnectionTable::drop(std::unordered_map<Id, Entry>::iterator it) {
  if (counts(it->second.phase)) --inProgress_;
  if (--perSource_[it->second.source] == 0) perSource_.erase(it->second.source);
  entries_.erase(it);
}

bool ConnectionTable::fresh(const Entry& e, Time now) const {
  return e.phase != ConnectionPhase::Answering && now - e.since < rules_.grace;
}

bool ConnectionTable::givesWay(const Entry& e, Time now) const {
  switch (e.phase) {
    case ConnectionPhase::Handshaking:
    case ConnectionPhase::Waiting:
      return !fresh(e, now);
    case ConnectionPhase::Receiving: {
      if (fresh(e, now)) return false;
      // Slower than the minimum rate over the whole body so far.
      const double seconds = std::chrono::duration<double>(now - e.since).count();
      return static_cast<double>(e.body) < static_cast<double>(rules_.minimumBodyRate) * seconds;
    }
    case ConnectionPhase::Answering:
      return e.yields;
  }
  return false;
}

template <class Eligible>
std::optional<ConnectionTable::Id> ConnectionTable::pick(Eligible&& eligible, bool bySource) const {
  // Larger is chosen first: the source holding the most (when asked), then the least done, then
  // the one that has been at it the longest.
  using Key = std::tuple<std::size_t, long long, long long>;
  std::optional<Id> best;
  Key bestKey{};
  for (const auto& [id, e] : entries_) {
    if (!eligible(e)) continue;
    const long long done =
        e.phase == ConnectionPhase::Receiving ? static_cast<long long>(e.body) : 0;
    const Key key{bySource ? perSource_.at(e.source) : 0, -done,
                  static_cast<long long>(-e.since.time_since_epoch().count())};
    if (!best || key > bestKey) {
      best = id;
      bestKey = key;
    }
  }
  return best;
}

std::optional<ConnectionTable::Id> ConnectionTable::choose(Time now,
                                                           const std::string& newcomer) const {
  // Room is made by the newcomer's own source or by one that holds more: a caller that holds
  // the most never pushes out a smaller one's connection, however slow it is.
  const std::size_t newcomerHolds = heldBy(newcomer);
  const auto idle = pick(
      [&](const Entry& e) {
        return givesWay(e, now) &&
               (e.source == newcomer || perSource_.at(e.source) > newcomerHolds);
      },
      true);
  if (idle) return idle;
  // A connection in its first second is spared, except where its source holds so many that it
  // would keep a smaller one out: opening connections faster than one a second each must not
  // buy a caller the whole cap.
  return pick(
      [&](const Entry& e) {
        return fresh(e, now) && e.source != newcomer && perSource_.at(e.source) > newcomerHolds + 1;
      },
      true);
}

std::optional<ConnectionTable::Id> ConnectionTable::chooseOwn(Time now,
                                                              const std::string& source) const {
  // Its own waits of any age, but not its handshakes: a source that churns them is refused at
  // accept, before any work is done for it.
  return pick(
      [&](const Entry& e) {
        if (e.source != source) return false;
        if (e.phase == ConnectionPhase::Waiting) return true;
        return e.phase != ConnectionPhase::Handshaking && givesWay(e, now);
      },
      false);
}

std::size_t ConnectionTable::heldBy(const std::string& source) const {
  const auto it = perSource_.find(source);
  return it == perSource_.end() ? 0 : it->second;
}

bool ConnectionTable::shortOfRoom() const {
  if (rules_.maxConnections == 0) return true;
  return entries_.size() >= rules_.maxConnections - rules_.maxConnections / 4;
}

std::vector<ConnectionTable::Id> ConnectionTable::waiting() const {
  std::vector<Id> out;
  for (const auto& [id, e] : entries_) {
    if (e.phase == ConnectionPhase::Waiting || e.phase == ConnectionPhase::Handshaking) {
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace orvo::http
