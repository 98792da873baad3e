#pragma once
// Placeholder: the queue types are being written.
namespace orvel {
template <class T>
class UnboundedSender {};
}  // namespace orvel
