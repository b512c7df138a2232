#include "vireton/tools/sandbox/confine.h"

#include <system_error>
#include <utility>

namespace vireton::tools {

std::shared_ptr<const Confinement> confine_writes(landlock::WritablePlaces places,
                                                  process::Environment env, int abi) {
  auto confinement = std::make_shared<Confinement>();
  confinement->env = std::move(env);
  confinement->abi = abi;
  if (abi >= 1) {
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
      std::error_code ec;
      if (std::filesystem::exists(device, ec)) places.files.emplace_back(device);
    }
    confinement->rules = landlock::write_ruleset(places, abi);
  }
  confinement->places = std::move(places);
  return confinement;
}

std::shared_ptr<const Confinement> confine_writes_also(const Confinement& base,
                                                       const std::filesystem::path& folder) {
  auto confinement = std::make_shared<Confinement>();
  confinement->env = base.env;
  confinement->abi = base.abi;
  confinement->places = base.places;
  if (base.confined()) {
    confinement->places.folders.push_back(folder);
    confinement->rules = landlock::write_ruleset(confinement->places, base.abi);
  }
  return confinement;
}

std::vector<std::string> confinement_gaps(int abi) {
  std::vector<std::string> gaps;
  if (abi < 1) return gaps;
  if (abi < 3) {
    gaps.emplace_back(
        "this kernel's Landlock cannot keep the case's runs from truncating files outside the "
        "case folder");
  }
  // Unix sockets stay refused by the system-call filter either way.
  if (abi < 6) {
    gaps.emplace_back(
        "this kernel's Landlock cannot keep the case's runs from signalling processes outside "
        "them");
  }
  return gaps;
}

process::Environment scratch_environment(const std::filesystem::path& scratch) {
  const std::filesystem::path tmp = scratch / "tmp";
  const std::filesystem::path cache = scratch / "cache";
  for (const auto& folder : {tmp, cache}) std::filesystem::create_directories(folder);
  return {{"GOCACHE", (cache / "go-build").string()},
          {"MYPY_CACHE_DIR", (cache / "mypy").string()},
          {"PYTHONPYCACHEPREFIX", (cache / "pycache").string()},
          {"TEMP", tmp.string()},
          {"TMP", tmp.string()},
          {"TMPDIR", tmp.string()},
          {"XDG_CACHE_HOME", cache.string()}};
}

}  // namespace vireton::tools
