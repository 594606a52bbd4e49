/*
 * Names the error codes as plain integers and maps each to its reason phrase, with one general
 * phrase for numbers outside the list.
 */
#pragma once
// The STUN/TURN error codes this relay answers with (RFC 5389 section 15.6,
// RFC 5766 section 15, RFC 6156 section 10.2, RFC 8656 section 18.8), and their
// reason phrases.
namespace turn::error {

// Unscoped, so a code converts to int without a cast, which is how reasonPhrase and
// stun::Builder::addErrorCode take it.
enum Code : int {
  BadRequest = 400,
  Unauthorized = 401,
  Forbidden = 403,
  UnknownAttribute = 420,
  AllocationMismatch = 437,
  StaleNonce = 438,
  AddressFamilyNotSupported = 440,
  WrongCredentials = 441,
  UnsupportedTransportProtocol = 442,
  PeerAddressFamilyMismatch = 443,
  AllocationQuotaReached = 486,
  InsufficientCapacity = 508,
};

// A code added to the enum needs its case here too; otherwise it yields "Server Error", as 500
// does now. The result is a string literal, so nobody frees it.
constexpr const char* reasonPhrase(int code) {
  switch (code) {
    case BadRequest: return "Bad Request";
    case Unauthorized: return "Unauthorized";
    case Forbidden: return "Forbidden";
    case UnknownAttribute: return "Unknown Attribute";
    case AllocationMismatch: return "Allocation Mismatch";
    case StaleNonce: return "Stale Nonce";
    case AddressFamilyNotSupported: return "Address Family not Supported";
    case WrongCredentials: return "Wrong Credentials";
    case UnsupportedTransportProtocol: return "Unsupported Transport Protocol";
    case PeerAddressFamilyMismatch: return "Peer Address Family Mismatch";
    case AllocationQuotaReached: return "Allocation Quota Reached";
    case InsufficientCapacity: return "Insufficient Capacity";
    default: return "Server Error";
  }
}

}  // namespace turn::error
