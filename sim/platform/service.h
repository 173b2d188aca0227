// A platform service as the model implements it, and the tables that publish services to the
// modules.
//
// A service table (EFI_BOOT_SERVICES, EFI_PEI_SERVICES, the SMM System Table, a protocol's
// interface) is declared once, as its members in table order: each a name, and for the members
// the model serves, the handler, whose C++ signature gives the kinds of the arguments and of the
// result, and the phase rules that say when a real core lets it be called. A member with no
// handler stays "unexpected" by construction: a module that calls it makes a violation.
//
// The road of a call: the machine's stub of the service (a trap address on the emulator, a host
// function on the host) hands the arguments straight to Platform::invoke, which logs the call,
// applies injected faults, checks the phase rules and calls the member's thunk: a plain function,
// generated from the handler's signature, that converts the arguments and calls the handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/platform/arg_kind.h"
#include "sim/platform/status.h"

namespace sim {

class Machine;
class Platform;

// Handler parameter and result types, for the widths that firmware prototypes give.
struct Native { // UINTN, pointers, handles: 4 bytes on IA-32, 8 on x64
  std::uint64_t value = 0;
};
// Natives whose meaning the log can name (argument roles).
struct GuidPointer : Native {}; // a pointer to an EFI_GUID, read when the call is made
struct PcdToken : Native {};    // a PCD token number
struct Status { // an EFI_STATUS result, in the model's 64-bit form
  constexpr Status(std::uint64_t status = 0) : value(status) {}
  std::uint64_t value;
};
// std::uint8_t (UINT8, BOOLEAN), std::uint16_t, std::uint32_t (UINT32 and enums) and
// std::uint64_t (UINT64, EFI_PHYSICAL_ADDRESS) stand for themselves.

// The points of a boot after which some services are gone.
enum class Milestone : std::uint8_t {
  exitBootServices, // the OS loader has the machine: Boot Services are the OS's memory
  smmReadyToLock,   // SMRAM is locked: SMM code must not reach code outside it
};
const char* milestoneName(Milestone milestone); // "ExitBootServices", "SMM ready-to-lock"

// When a real core lets a member be called. Platform::invoke checks every rule of a member
// before its handler runs; a call that breaks one is a violation and gets EFI_UNSUPPORTED, and
// the handler never sees it. A handler checks its arguments, never the phase it is called in.
struct PhaseRule {
  enum class Kind : std::uint8_t {
    onlyInSmm, // the SMM core's services serve code that runs in SMM, and nothing else
    notAfter,  // gone once the boot has reached `milestone`
  };
  Kind kind = Kind::onlyInSmm;
  Milestone milestone = Milestone::exitBootServices;

  static constexpr PhaseRule inSmmOnly() { return {Kind::onlyInSmm, Milestone::exitBootServices}; }
  static constexpr PhaseRule notAfter(Milestone milestone) { return {Kind::notAfter, milestone}; }
};

struct Service {
  // Serves a call: runs the handler on `owner` with the arguments (by position, masked to their
  // kinds) converted to the handler's parameter types; gives the result in the model's form.
  using Thunk = std::uint64_t (*)(void* owner, Machine& machine,
                                  std::span<const std::uint64_t> args);

  std::string name;
  std::vector<ArgKind> args;
  ArgKind result = ArgKind::uintn;
  bool returnsStatus = true; // the result is an EFI_STATUS (converted for 32-bit machines)
  Thunk handler = nullptr;   // none: the module is not expected to call this member
  void* owner = nullptr;     // the model the handler is a member of
  std::vector<PhaseRule> rules{};
  // The service's code lies in SMRAM (the SMM core's): SMM code that calls it stays in SMRAM.
  // Every other service is an SMM call-out when SMM code calls it.
  bool inSmram = false;
  // A data field of the table rather than a function (a reserved slot, a PPI pointer, a count):
  // it gets no stub.
  bool data = false;
  std::vector<ArgRole> roles{}; // what each argument means, where the log can name it
  // The error statuses a real firmware core returns from this service for a valid call (running
  // out of memory, a protocol that is not installed, ...): the only failures worth injecting.
  // Empty: on a valid call the service cannot fail.
  std::vector<std::uint64_t> failures{};
};

// A service as one machine publishes it: what the machine's stub of it (a trap address on the
// emulator, a host function on the host) stands for, and all that Platform::invoke needs to serve
// a call of it. The machine keeps it, at a fixed address, for as long as the stub exists.
struct ServiceStub {
  Platform* platform = nullptr;
  Machine* machine = nullptr;
  const Service* service = nullptr;
  unsigned pointerSize = 8; // the machine's: a status result goes back in its width
};

namespace service_binding {

template <class T> constexpr ArgKind kindOf() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return ArgKind::u8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return ArgKind::u16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return ArgKind::u32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return ArgKind::u64;
  else {
    static_assert(std::is_base_of_v<Native, T> || std::is_same_v<T, Status>,
                  "a service takes and returns fixed-width integers, Native or Status");
    return ArgKind::uintn;
  }
}
template <class T> constexpr ArgRole roleOf() {
  if constexpr (std::is_same_v<T, GuidPointer>)
    return ArgRole::guid;
  else if constexpr (std::is_same_v<T, PcdToken>)
    return ArgRole::pcdToken;
  else
    return ArgRole::value;
}
template <class T> T from(std::uint64_t raw) {
  if constexpr (std::is_base_of_v<Native, T>) {
    T value;
    value.value = raw;
    return value;
  } else {
    return static_cast<T>(raw);
  }
}
template <class T> std::uint64_t to(T value) {
  if constexpr (std::is_base_of_v<Native, T> || std::is_same_v<T, Status>)
    return value.value;
  else
    return value;
}

// What a handler's signature says: `R (Owner::*)(Machine&, A...)`.
template <class F> struct Signature;
template <class O, class R, class... A> struct Signature<R (O::*)(Machine&, A...)> {
  using Owner = O;
  using Result = R;
  template <std::size_t I> using Arg = std::tuple_element_t<I, std::tuple<A...>>;
  static constexpr std::size_t arity = sizeof...(A);
  static std::vector<ArgKind> kinds() { return {kindOf<A>()...}; }
  static std::vector<ArgRole> roles() { return {roleOf<A>()...}; }
};

// The thunk of `Handler`: one plain function per handler, so that a debugger steps from the
// platform's invoke through this one frame into the handler.
template <auto Handler, std::size_t... I>
std::uint64_t thunk(void* owner, Machine& machine, std::span<const std::uint64_t> args) {
  using S = Signature<decltype(Handler)>;
  return to<typename S::Result>((static_cast<typename S::Owner*>(owner)->*Handler)(
      machine, from<typename S::template Arg<I>>(args[I])...));
}
template <auto Handler, std::size_t... I>
constexpr Service::Thunk thunkOf(std::index_sequence<I...>) {
  return &thunk<Handler, I...>;
}

} // namespace service_binding

// Names the handler of a served member: {"LocateProtocol", serve<&BootServices::locateProtocol>}.
template <auto Handler> struct Serve {};
template <auto Handler> inline constexpr Serve<Handler> serve{};

// One member of a table of `Owner`'s services.
template <class Owner> class Member {
public:
  // A member the modules are not expected to call. Its first four arguments are logged all the
  // same, as the registers (or stack slots) a caller would have filled.
  Member(const char* name) : service_{name, std::vector<ArgKind>(4, ArgKind::uintn)} {}
  // A member served by `Handler`, which a real core fails on a valid call only with one of
  // `failures`, and lets be called only as `rules` say.
  template <auto Handler>
  Member(const char* name, Serve<Handler>, std::initializer_list<std::uint64_t> failures = {},
         std::initializer_list<PhaseRule> rules = {}) {
    using S = service_binding::Signature<decltype(Handler)>;
    static_assert(std::is_same_v<typename S::Owner, Owner>,
                  "the handler is a member of the table's model");
    service_.name = name;
    service_.args = S::kinds();
    service_.roles = S::roles();
    service_.result = service_binding::kindOf<typename S::Result>();
    service_.returnsStatus = std::is_same_v<typename S::Result, Status>;
    service_.handler = service_binding::thunkOf<Handler>(std::make_index_sequence<S::arity>{});
    service_.failures = failures;
    service_.rules = rules;
  }
  // A data field of the table, not a function.
  static Member data(const char* name) {
    Member member(name);
    member.service_.data = true;
    return member;
  }

  // The member of `owner`'s table, which the rules of the whole table also govern if it is served.
  Service bind(Owner& owner, std::initializer_list<PhaseRule> tableRules) const {
    Service service = service_;
    if (service.handler) {
      service.owner = &owner;
      service.rules.insert(service.rules.begin(), tableRules.begin(), tableRules.end());
    }
    return service;
  }

private:
  Service service_;
};

// The services of a table, in table order, bound to `owner` (which must outlive them); `rules`
// govern every served member of the table (Boot Services: not after ExitBootServices).
template <class Owner>
std::vector<Service> serviceTable(Owner& owner, std::initializer_list<Member<Owner>> members,
                                  std::initializer_list<PhaseRule> rules = {}) {
  std::vector<Service> services;
  services.reserve(members.size());
  for (const auto& member : members)
    services.push_back(member.bind(owner, rules));
  return services;
}

} // namespace sim
