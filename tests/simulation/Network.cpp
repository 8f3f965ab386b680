/*
 * Simulates network links between clients and an in-process server on the scheduler's clock. Each
 * direction is a pipe of bytes: sending appends to it and schedules a read, which after a random
 * latency hands a chunk to the client, or parses it into commands for the server's handler. The
 * two sides of a link end separately, and its entry is erased by a later event once both have.
 * That is why scheduled work carries a link's id and looks it up again when it runs.
 */
#include "Network.h"

#include <algorithm>

namespace sim {

namespace {
// As the loopback server reads its clients (one limit for all: the
// switchboard's larger payloads are the bot's own replies, well under it).
constexpr msnp::ReaderLimits kServerLimits{4096, 16 * 1024};
}  // namespace

Network::~Network() = default;

Network::Link* Network::find(LinkId id) {
  auto found = links_.find(id);
  return found == links_.end() ? nullptr : found->second.get();
}

const std::string* Network::hostOf(LinkId id) const {
  auto found = links_.find(id);
  return found == links_.end() ? nullptr : &found->second->host;
}

// Null until the connection is accepted, and again once the server side has ended, even while the
// link is still listed.
const msnserver::Peer* Network::serverPeerOf(LinkId id) const {
  auto found = links_.find(id);
  return found == links_.end() || !found->second->serverOpen ? nullptr : found->second->end.get();
}

bool Network::isOpen(LinkId id) const {
  auto found = links_.find(id);
  return found != links_.end() && found->second->clientOpen;
}

// Returns the id at once; the server accepts or refuses after a latency. Until then sent bytes
// only collect in the pipe, and the accepting event schedules their first read.
LinkId Network::open(LinkClient& client, const std::string& host, bool faulty) {
  auto link = std::make_unique<Link>();
  const LinkId id = nextId_++;
  link->id = id;
  link->client = &client;
  link->host = host;
  link->faulty = faulty;
  Link& made = *link;
  links_.emplace(id, std::move(link));
  scheduler_.after(latency(made), [this, id] {
    Link* link = find(id);
    if (!link || !link->clientOpen) return forgetIfDone(id);
    link->handler = server_.accept(link->host);
    if (!link->handler) return endClient(*link, true);  // refused: nothing listens
    link->end = std::make_unique<ServerEnd>(*this, *link);
    link->reader = std::make_unique<msnp::CommandReader>(msnp::Sender::Client, kServerLimits);
    link->serverOpen = true;
    link->connected = true;
    link->client->connected(id);
    if (!link->up.bytes.empty()) schedule(*link, false);
  });
  return id;
}

// Bytes sent after the client's close or a silent cut vanish without any sign to the sender.
void Network::send(LinkId id, std::string bytes) {
  Link* link = find(id);
  if (!link || !link->clientOpen || link->clientClosing || link->silentCut) return;
  link->up.bytes += bytes;
  if (link->connected) schedule(*link, false);
}

// What the client has already written still goes out: with bytes pending on an open link, readUp
// ends both sides after the last of them. Bytes on their way down are dropped, and the client is
// not told of its own close.
void Network::close(LinkId id) {
  Link* link = find(id);
  if (!link || !link->clientOpen) return;
  link->clientClosing = true;
  link->down.bytes.clear();
  if (link->up.bytes.empty() || !link->serverOpen) {
    // Nothing left to write: the server reads the end now.
    scheduler_.after(latency(*link), [this, id] {
      if (Link* l = find(id)) {
        endServer(*l);
        endClient(*l, false);
      }
    });
  }
}

void Network::serverSendTo(LinkId id, std::string bytes) {
  if (Link* link = find(id)) serverSend(*link, std::move(bytes));
}

void Network::serverCloseOf(LinkId id) {
  if (Link* link = find(id)) serverClose(*link);
}

void Network::serverSend(Link& link, std::string bytes) {
  if (!link.serverOpen || link.serverClosing) return;
  if (link.clientClosing || link.silentCut) return;  // nobody reads it
  link.down.bytes += bytes;
  schedule(link, true);
}

void Network::serverClose(Link& link) {
  if (!link.serverOpen || link.serverClosing) return;
  link.serverClosing = true;
  // Never inside the service's call; what was sent goes first.
  const LinkId id = link.id;
  scheduler_.after(0, [this, id] {
    Link* l = find(id);
    if (!l) return;
    // With bytes or a read still pending, readDown ends the link once the pipe is empty.
    if (l->down.bytes.empty() && !l->down.readScheduled) {
      endServer(*l);
      endClient(*l, true);
    }
  });
}

Millis Network::latency(const Link& link) {
  Millis base = prng_.chance(20) ? prng_.between(300, 3'000) : prng_.between(1, 60);
  if (link.extraUntil > scheduler_.now()) base += link.extraDelay;
  return base;
}

void Network::schedule(Link& link, bool downward) {
  Pipe& pipe = downward ? link.down : link.up;
  // One read at a time per direction. If a read is due at 1040 and more bytes come at 1010, they
  // join the pipe and may arrive with it.
  if (pipe.readScheduled || pipe.bytes.empty()) return;
  pipe.readScheduled = true;
  // Never before the bytes ahead of these: a link keeps its order.
  Millis when = std::max(pipe.lastAt, scheduler_.now() + latency(link));
  pipe.lastAt = when;
  const LinkId id = link.id;
  scheduler_.at(when, [this, id, downward] { downward ? readDown(id) : readUp(id); });
}

std::size_t Network::chunkOf(Pipe& pipe) {
  // Whole, or split anywhere: a read may end inside a command or a payload.
  std::size_t size = pipe.bytes.size();
  if (size > 1 && prng_.chance(400))
    size = static_cast<std::size_t>(prng_.between(1, static_cast<std::int64_t>(size) - 1));
  // cutAfter is what may still pass before the cut. With 25 bytes waiting and a cut after 10, a
  // split of 6 leaves 4; the next read takes at most 4, and at 0 the reader kills the link.
  if (pipe.cutAfter) size = std::min(size, *pipe.cutAfter);
  return size;
}

void Network::readUp(LinkId id) {
  Link* link = find(id);
  if (!link) return;
  link->up.readScheduled = false;
  if (!link->serverOpen) return forgetIfDone(id);
  const std::size_t size = chunkOf(link->up);
  std::string chunk = link->up.bytes.substr(0, size);
  link->up.bytes.erase(0, size);
  if (link->up.cutAfter) *link->up.cutAfter -= size;
  link->reader->feed(chunk);
  msnp::Command command;
  msnp::ReadResult result;
  // A command may make the handler close the link, so both flags are tested before each parse;
  // commands behind it are then not handled.
  while (link->serverOpen && !link->serverClosing &&
         (result = link->reader->next(command)) == msnp::ReadResult::Command) {
    // An intercepted command never reaches the handler.
    if (link->faulty && server_.intercept(id, link->host, *link->end, command)) continue;
    link->handler->onCommand(*link->end, command);
    if (!link->faulty) link->client->serverRead(id, command);
  }
  // The flags are tested first because result is set only if the loop got as far as next().
  if (link->serverOpen && !link->serverClosing && result == msnp::ReadResult::Error) serverClose(*link);
  if (link->up.cutAfter && *link->up.cutAfter == 0) return kill(*link, link->cutSilently);
  if (!link->up.bytes.empty()) return schedule(*link, false);
  if (link->clientClosing) {
    endServer(*link);
    endClient(*link, false);
  }
}

void Network::readDown(LinkId id) {
  Link* link = find(id);
  if (!link) return;
  link->down.readScheduled = false;
  if (!link->clientOpen || link->clientClosing) return forgetIfDone(id);
  const std::size_t size = chunkOf(link->down);
  std::string chunk = link->down.bytes.substr(0, size);
  link->down.bytes.erase(0, size);
  if (link->down.cutAfter) *link->down.cutAfter -= size;
  if (link->faulty) counts_.bytesToBot += size;
  if (!chunk.empty()) link->client->received(id, chunk);
  link = find(id);  // the client may have closed it meanwhile
  if (!link) return;
  if (link->down.cutAfter && *link->down.cutAfter == 0) return kill(*link, link->cutSilently);
  if (!link->down.bytes.empty()) return schedule(*link, true);
  if (link->serverClosing) {
    endServer(*link);
    endClient(*link, true);
  }
}

std::vector<LinkId> Network::faultyLinks() const {
  std::vector<LinkId> ids;
  for (const auto& [id, link] : links_)
    if (link->faulty && link->clientOpen && link->serverOpen && !link->clientClosing) ids.push_back(id);
  return ids;
}

// The count starts now and includes bytes already in the pipe. If traffic reaches it first, the
// timed kill below finds the server side ended and does not count the cut again.
void Network::cut(LinkId id, bool towardClient, std::size_t afterBytes, bool silent) {
  Link* link = find(id);
  if (!link) return;
  link->cutSilently = silent;
  (towardClient ? link->down : link->up).cutAfter = afterBytes;
  if (afterBytes == 0) return kill(*link, silent);
  // Quiet links are cut too, within a minute: the fault is the link's, not
  // only its traffic's.
  scheduler_.after(prng_.between(0, 60'000), [this, id, silent] {
    if (Link* l = find(id)) kill(*l, silent);
  });
}

// Affects latencies drawn before `until`; a read already scheduled keeps its time.
void Network::delay(LinkId id, Millis extra, Millis until) {
  if (Link* link = find(id)) {
    link->extraDelay = extra;
    link->extraUntil = until;
  }
}

void Network::kill(Link& link, bool silent) {
  if (!link.serverOpen && !link.clientOpen) return;
  if (link.faulty && link.serverOpen) ++counts_.linksCut;
  // Reported before the pipes are cleared: the client gets a view into the pipe's own bytes.
  if (link.clientOpen && !link.clientClosing && !link.down.bytes.empty())
    link.client->lost(link.id, link.down.bytes);
  link.up.bytes.clear();
  link.down.bytes.clear();
  link.up.cutAfter.reset();
  link.down.cutAfter.reset();
  endServer(link);
  if (silent) {
    link.silentCut = true;  // the client writes into the void until it gives up
  } else {
    endClient(link, true);
  }
}

// Ids are gathered first because kill calls into clients and handlers, and a link opened from
// there would get a higher id and be reached by the same walk.
void Network::dropHost(const std::string& host) {
  std::vector<LinkId> ids;
  for (const auto& [id, link] : links_)
    if (link->host == host) ids.push_back(id);
  for (LinkId id : ids)
    if (Link* link = find(id)) kill(*link, false);
}

// Unlike close, the client side ends immediately. Bytes already written upward stay, so reads due
// before the server notices still reach the handler.
void Network::dropClient(LinkId id) {
  Link* link = find(id);
  if (!link) return;
  link->clientOpen = false;
  link->down.bytes.clear();
  scheduler_.after(latency(*link), [this, id] {
    if (Link* l = find(id)) {
      endServer(*l);
      forgetIfDone(id);
    }
  });
}

void Network::endServer(Link& link) {
  if (!link.serverOpen) return;
  // Cleared before the handler is told, so anything it sends or closes on this link from
  // onDisconnect is ignored.
  link.serverOpen = false;
  link.handler->onDisconnect(*link.end);
  forgetIfDone(link.id);
}

void Network::endClient(Link& link, bool tell) {
  if (!link.clientOpen) return;
  link.clientOpen = false;
  const LinkId id = link.id;
  if (tell) {
    // The pointer is copied because the link may be erased before the event runs; the client must
    // outlive that event.
    LinkClient* client = link.client;
    scheduler_.after(0, [client, id] { client->closed(id); });
  }
  forgetIfDone(id);
}

// May be called repeatedly: a later event finds the entry gone. A silently cut link stays until
// its client side ends too.
void Network::forgetIfDone(LinkId id) {
  // Erased later, never under a call that still holds the link.
  scheduler_.after(0, [this, id] {
    auto found = links_.find(id);
    if (found != links_.end() && !found->second->clientOpen && !found->second->serverOpen)
      links_.erase(found);
  });
}

}  // namespace sim
