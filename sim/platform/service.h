// A platform service as the model implements it, and the tables that publish services to the
// modules.
//
// A service table (EFI_BOOT_SERVICES, EFI_PEI_SERVICES, the SMM System Table, a protocol's
// interface) is declared once, as its members in table order: each a name, and for the members
// the model serves, the handler, whose C++ signature gives the kinds of the arguments and of the
// result. A member with no handler stays "unexpected" by construction: a module that calls it
// makes a violation. A served member may carry phase rules: when a real core lets it be called.
// Both runners hand every call to Platform::invoke, which logs it, applies injected faults,
// checks the phase rules and calls the handler with the arguments as the signature wants them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/platform/arg_kind.h"
#include "sim/platform/status.h"

namespace sim {

class Machine;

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
  using Handler = std::function<std::uint64_t(Machine&, const std::vector<std::uint64_t>& args)>;

  std::string name;
  std::vector<ArgKind> args;
  ArgKind result = ArgKind::uintn;
  bool returnsStatus = true; // the result is an EFI_STATUS (converted for 32-bit machines)
  Handler handler;           // empty: the module is not expected to call this member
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

template <class Owner, class R, class... A, std::size_t... I>
std::uint64_t call(Owner& owner, R (Owner::*handler)(Machine&, A...), Machine& machine,
                   const std::vector<std::uint64_t>& args, std::index_sequence<I...>) {
  return to<R>((owner.*handler)(machine, from<A>(args[I])...));
}

} // namespace service_binding

// One member of a table of `Owner`'s services.
template <class Owner> class Member {
public:
  // A member the modules are not expected to call.
  Member(const char* name) : name_(name) {}
  // A member served by `handler`, which a real core fails on a valid call only with one of
  // `failures`, and lets be called only as `rules` say.
  template <class R, class... A>
  Member(const char* name, R (Owner::*handler)(Machine&, A...),
         std::initializer_list<std::uint64_t> failures = {},
         std::initializer_list<PhaseRule> rules = {})
      : name_(name), failures_(failures), rules_(rules) {
    bind_ = [name, handler](Owner& owner) {
      Service service{name,
                      {service_binding::kindOf<A>()...},
                      service_binding::kindOf<R>(),
                      std::is_same_v<R, Status>,
                      [&owner, handler](Machine& machine, const std::vector<std::uint64_t>& args) {
                        return service_binding::call(owner, handler, machine, args,
                                                     std::index_sequence_for<A...>{});
                      }};
      service.roles = {service_binding::roleOf<A>()...};
      return service;
    };
  }
  // A data field of the table, not a function.
  static Member data(const char* name) {
    Member member(name);
    member.data_ = true;
    return member;
  }

  // The member of `owner`'s table, which the rules of the whole table also govern if it is served.
  Service bind(Owner& owner, std::initializer_list<PhaseRule> tableRules) const {
    // An unexpected call still has its first four arguments logged, as the registers (or stack
    // slots) a caller would have filled.
    Service service = bind_ ? bind_(owner)
                            : Service{name_, std::vector<ArgKind>(4, ArgKind::uintn), ArgKind::uintn, true, {}};
    service.data = data_;
    service.failures = failures_;
    if (service.handler) {
      service.rules.assign(tableRules.begin(), tableRules.end());
      service.rules.insert(service.rules.end(), rules_.begin(), rules_.end());
    }
    return service;
  }

private:
  std::string name_;
  std::vector<std::uint64_t> failures_;
  std::vector<PhaseRule> rules_;
  std::function<Service(Owner&)> bind_;
  bool data_ = false;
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
