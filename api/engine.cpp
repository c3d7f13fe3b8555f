#include "api/engine.hpp"

#include "api/middleware.hpp"
#include "api/static_files.hpp"

namespace paysvc::api {

namespace {

std::vector<std::string> SplitSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Matches one route pattern against a path; fills the parameters (when
// asked for) and counts the static segments (more static segments win over
// parameters).
bool Match(const std::vector<std::string>& pattern, std::string_view path, Params* params, int& statics) {
  if (params != nullptr) params->clear();
  statics = 0;
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (!seg.empty() && seg.front() == '*') {
      // The rest of the path, with its leading slash.
      if (params != nullptr) params->emplace_back(seg.substr(1), "/" + std::string(rest));
      return true;
    }
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!seg.empty() && seg.front() == ':') {
      if (piece.empty()) return false;
      if (params != nullptr) params->emplace_back(seg.substr(1), std::string(piece));
    } else {
      if (piece != seg) return false;
      ++statics;
    }
    if (last) {
      if (i + 1 == pattern.size()) return true;
      // "/public" against "/public/*filepath": the catch-all takes an empty rest.
      if (i + 2 == pattern.size() && !pattern[i + 1].empty() && pattern[i + 1].front() == '*') {
        if (params != nullptr) params->emplace_back(pattern[i + 1].substr(1), "");
        return true;
      }
      return false;
    }
    rest = rest.substr(slash + 1);
  }
  return false;
}

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  bool base_slash = !out.empty() && out.back() == '/';
  bool rel_slash = relative.front() == '/';
  if (base_slash && rel_slash) {
    out.append(relative.substr(1));
  } else if (!base_slash && !rel_slash) {
    out.push_back('/');
    out.append(relative);
  } else {
    out.append(relative);
  }
  return out;
}

RouterGroup& RouterGroup::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) const {
  HandlersChain chain = handlers_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  return RouterGroup(engine_, JoinPaths(base_path_, relative), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers) {
  HandlersChain chain = handlers_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  engine_->AddRoute(method, JoinPaths(base_path_, relative), std::move(chain));
}

void RouterGroup::Static(std::string_view relative, std::string root) {
  std::string pattern = JoinPaths(relative, "/*filepath");
  HandlerFunc h = StaticFileHandler(std::move(root));
  GET(pattern, {h});
  HEAD(pattern, {h});
}

void Engine::AddRoute(std::string_view method, std::string pattern, HandlersChain chain) {
  Route r;
  r.method = std::string(method);
  r.segments = SplitSegments(pattern);
  r.pattern = std::move(pattern);
  r.chain = std::move(chain);
  routes_.push_back(std::move(r));
}

std::vector<std::string> Engine::Routes() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.push_back(r.method + " " + r.pattern);
  return out;
}

const Engine::Route* Engine::Find(std::string_view method, std::string_view path, Params* best_params) const {
  const Route* best = nullptr;
  int best_statics = -1;
  Params params;
  int statics = 0;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (!Match(r.segments, path, best_params != nullptr ? &params : nullptr, statics)) continue;
    if (statics > best_statics) {
      best = &r;
      best_statics = statics;
      if (best_params != nullptr) *best_params = params;
    }
  }
  return best;
}

void Engine::SetNonBlocking(std::string_view method, std::string_view pattern) {
  for (Route& r : routes_) {
    if (r.method == method && r.pattern == pattern) r.non_blocking = true;
  }
}

bool Engine::NonBlocking(std::string_view method, std::string_view path) const {
  // No route: only the engine's own middleware and the 404 text.
  const Route* r = Find(method, path, nullptr);
  return r == nullptr || r->non_blocking;
}

void Engine::ServeHTTP(Context& c) const {
  Params best_params;
  const Route* best = Find(c.Method(), c.Path(), &best_params);
  if (best != nullptr) {
    c.SetRoute(best->pattern, std::move(best_params), best->chain);
    c.Next();
    return;
  }
  // No route: the engine's middleware as it stands now, then the 404 text.
  c.Status(404);
  c.SetRoute("", {}, handlers_);
  c.Next();
  if (!c.Written() && c.ResponseStatus() == 404) c.String(404, "404 page not found");
}

std::unique_ptr<Engine> NewEngine() {
  auto e = std::make_unique<Engine>();
  e->Use(RequestLogger());
  e->Use(Recovery());
  return e;
}

}  // namespace paysvc::api
