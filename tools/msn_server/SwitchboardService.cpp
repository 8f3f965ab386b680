/*
 * Holds conversations as sets of connections and passes messages between their members. A
 * connection enters by trading a one-use cookie: one from issueCookie() opens a session, one from
 * an invitation made by call() joins an existing session. members_ maps each Peer to its state and
 * points into sessions_, which owns the sessions, while a session lists its peers, so both sides
 * must change together. leave() undoes that link for OUT, refused log-ins and disconnects alike.
 */
#include "SwitchboardService.h"

#include <algorithm>

#include "Accounts.h"
#include "Handshake.h"

namespace msnserver {

// Session ids count up from a random start between 1000000 and 10999999; the digits 0000042, for
// example, give 1000042.
SwitchboardService::SwitchboardService(Directory& directory, OnlineUsers& online, Random& random,
                                       std::string ownAddress, SwitchboardLimits limits)
    : directory_(directory),
      online_(online),
      random_(random),
      ownAddress_(std::move(ownAddress)),
      limits_(limits),
      nextSessionId_(std::stoull(random.digits(7)) + 1000000) {}

// cookieOrder_ keeps the order of issue, which the map, sorted by text, cannot. A redeemed cookie
// keeps its place in the queue, so maxCookies counts the latest cookies issued, used or not.
std::string SwitchboardService::issueCookie(const std::string& handle) {
  std::string cookie = random_.token();
  cookies_[cookie] = handle;
  cookieOrder_.push_back(cookie);
  while (cookieOrder_.size() > limits_.maxCookies) {
    cookies_.erase(cookieOrder_.front());  // may already be used: then nothing to erase
    cookieOrder_.pop_front();
  }
  return cookie;
}

std::string SwitchboardService::encodedNameOf(const std::string& handle) const {
  const Account* account = directory_.find(handle);
  return account ? account->encodedName() : handle;
}

void SwitchboardService::onCommand(Peer& peer, const msnp::Command& command) {
  // A connection's first command creates its entry here, with no session. The entry stays until
  // onDisconnect(), so commands that arrive after leave() can be recognised and ignored.
  Member& member = members_[&peer];
  if (member.closed) return;
  if (command.name == "OUT") {
    leave(peer, member);
    return;
  }
  if (command.name == "PNG") {
    peer.send("QNG\r\n");
    return;
  }
  auto trId = requireTrId(peer, command);
  if (!trId) {
    leave(peer, member);
    return;
  }
  if (!member.session) {
    if (command.name == "USR") {
      startSession(peer, member, command, *trId);
    } else if (command.name == "ANS") {
      joinSession(peer, member, command, *trId);
    } else {
      leave(peer, member);
    }
    return;
  }
  if (command.name == "CAL") {
    call(peer, member, command, *trId);
  } else if (command.name == "MSG") {
    relay(peer, member, command, *trId);
  } else {
    sendError(peer, 200, *trId);
  }
}

void SwitchboardService::startSession(Peer& peer, Member& member, const msnp::Command& command,
                                      const std::string& trId) {
  std::string handle(command.field(1));
  auto ticket = cookies_.find(command.field(2));
  // An unknown cookie and one issued to another handle get the same 911, and a failed attempt does
  // not use the cookie up.
  if (handle.empty() || ticket == cookies_.end() || ticket->second != handle) {
    sendError(peer, 911, trId);
    leave(peer, member);
    return;
  }
  cookies_.erase(ticket);
  auto session = std::make_unique<Session>();
  session->id = std::to_string(nextSessionId_++);
  session->members.push_back(&peer);
  member.handle = handle;
  member.session = session.get();
  sessions_.emplace(session->id, std::move(session));
  peer.setLabel("sb " + handle);
  sendLine(peer, "USR", {trId, "OK", handle, encodedNameOf(handle)});
}

void SwitchboardService::joinSession(Peer& peer, Member& member, const msnp::Command& command,
                                     const std::string& trId) {
  std::string handle(command.field(1));
  std::string_view cookie = command.field(2);
  auto found = sessions_.find(command.field(3));
  Session* session = found == sessions_.end() ? nullptr : found->second.get();
  auto invitation =
      session ? std::find_if(session->invitations.begin(), session->invitations.end(),
                             [&](const Invitation& i) { return i.handle == handle && i.cookie == cookie; })
              : std::vector<Invitation>::iterator();
  // The order of the test matters: without a session, the iterator belongs to no vector and must
  // not be compared with end().
  if (!session || invitation == session->invitations.end()) {
    sendError(peer, 911, trId);
    leave(peer, member);
    return;
  }
  session->invitations.erase(invitation);
  member.handle = handle;
  member.session = session;
  peer.setLabel("sb " + handle);
  // The joiner is not in the list yet, so with two members present it gets IRO 1 of 2 and 2 of 2,
  // and the JOI loop passes it by. It is added only after both loops.
  const std::string total = std::to_string(session->members.size());
  for (std::size_t i = 0; i < session->members.size(); ++i) {
    const std::string& present = members_[session->members[i]].handle;
    sendLine(peer, "IRO", {trId, std::to_string(i + 1), total, present, encodedNameOf(present)});
  }
  sendLine(peer, "ANS", {trId, "OK"});
  for (Peer* other : session->members) sendLine(*other, "JOI", {handle, encodedNameOf(handle)});
  session->members.push_back(&peer);
}

void SwitchboardService::call(Peer& peer, Member& member, const msnp::Command& command,
                              const std::string& trId) {
  Session& session = *member.session;
  std::string callee(command.field(1));
  bool present = std::any_of(session.members.begin(), session.members.end(),
                             [&](Peer* p) { return members_[p].handle == callee; }) ||
                 std::any_of(session.invitations.begin(), session.invitations.end(),
                             [&](const Invitation& i) { return i.handle == callee; });
  // The first check that matches decides the code. Open invitations count as present and towards
  // the limit: with the default of 16, ten members and six invitations make the next call fail
  // with 713.
  int error = 0;
  if (!isValidHandle(callee)) {
    error = 208;
  } else if (present) {
    error = 215;
  } else if (session.members.size() + session.invitations.size() >= limits_.maxMembers) {
    error = 713;
  } else if (online_.statusSeenBy(directory_, callee, member.handle) == "FLN") {
    error = 217;  // offline, hidden, or blocking the caller: all look the same
  }
  if (error != 0) {
    sendError(peer, error, trId);
    return;
  }
  Invitation invitation{callee, random_.token()};
  sendLine(peer, "CAL", {trId, "RINGING", session.id});
  OnlineUser* target = online_.find(callee);
  sendLine(*target->peer, "RNG",
           {session.id, ownAddress_, "CKI", invitation.cookie, member.handle, encodedNameOf(member.handle)});
  // Stored last, because the move takes the cookie that the RNG above still needs.
  session.invitations.push_back(std::move(invitation));
}

void SwitchboardService::relay(Peer& peer, Member& member, const msnp::Command& command,
                               const std::string& trId) {
  std::string_view mode = command.field(1);
  if (mode != "U" && mode != "N" && mode != "A") {
    leave(peer, member);  // as real switchboards do with a bad acknowledgement mode
    return;
  }
  Session& session = *member.session;
  // Delivered means queued for at least one other member, not received by it. Mode A gets ACK or
  // NAK, N hears only of failure and U gets neither; a sender alone in the session counts as a
  // failure.
  bool delivered = session.members.size() > 1 && command.payload.size() <= limits_.maxPayloadBytes;
  if (delivered) {
    std::string relayed =
        msnp::formatPayloadCommand("MSG", {member.handle, encodedNameOf(member.handle)}, command.payload);
    for (Peer* other : session.members) {
      if (other != &peer) other->send(relayed);
    }
  }
  if (delivered && mode == "A") sendLine(peer, "ACK", {trId});
  if (!delivered && mode != "U") sendLine(peer, "NAK", {trId});
}

// The peer is removed before the BYE loop, so it gets none itself. A second call, as
// onDisconnect() makes after OUT, finds no session and only repeats close().
void SwitchboardService::leave(Peer& peer, Member& member) {
  if (Session* session = member.session) {
    auto& members = session->members;
    members.erase(std::remove(members.begin(), members.end(), &peer), members.end());
    for (Peer* other : members) sendLine(*other, "BYE", {member.handle});
    if (members.empty()) {
      std::string id = session->id;  // the key must outlive the session it names
      sessions_.erase(id);
    }
    member.session = nullptr;
  }
  member.closed = true;
  peer.close();
}

void SwitchboardService::onDisconnect(Peer& peer) {
  auto it = members_.find(&peer);
  // A connection that never sent a command has no entry.
  if (it == members_.end()) return;
  leave(peer, it->second);
  members_.erase(it);
}

}  // namespace msnserver
