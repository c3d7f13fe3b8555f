// The router engine: route groups with their own middleware, routes per
// method with ":name" (one segment) and "*name" (the rest) parameters, and the
// not-found answer.
//
// A group's middleware applies to the routes registered on it after it was
// attached; a new group starts with a copy of its parent's middleware. Requests
// that match no route run the engine's own middleware as it stands at the time
// of the request (so CORS answers a preflight to an unknown path), then get 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.hpp"

namespace paysvc::api {

class Engine;

class RouterGroup {
 public:
  RouterGroup& Use(HandlerFunc middleware);
  // A group under this one, with this group's middleware and then `handlers`.
  RouterGroup Group(std::string_view relative, HandlersChain handlers = {}) const;

  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  void GET(std::string_view relative, HandlersChain h) { Handle("GET", relative, std::move(h)); }
  void POST(std::string_view relative, HandlersChain h) { Handle("POST", relative, std::move(h)); }
  void DELETE(std::string_view relative, HandlersChain h) { Handle("DELETE", relative, std::move(h)); }
  void HEAD(std::string_view relative, HandlersChain h) { Handle("HEAD", relative, std::move(h)); }

  // Serves the files under `root` (a folder, relative to the working
  // directory at request time) for GET and HEAD below `relative`.
  void Static(std::string_view relative, std::string root);

  const std::string& BasePath() const { return base_path_; }
  const HandlersChain& Handlers() const { return handlers_; }

 protected:
  RouterGroup(Engine* engine, std::string base_path, HandlersChain handlers)
      : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}
  friend class Engine;

  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Engine : public RouterGroup {
 public:
  // With no middleware at all; see NewEngine for the standard set.
  Engine() : RouterGroup(this, "/", {}) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Routes and answers one request (the chain may throw only when the
  // middleware has no recovery step).
  void ServeHTTP(Context& c) const;

  // A group at the root without the engine's middleware, only `handlers`:
  // for routes probed so often that a request log line each would drown the
  // log (health checks, metric scrapes).
  RouterGroup Bare(HandlersChain handlers = {}) { return RouterGroup(this, "/", std::move(handlers)); }

  // The methods and patterns registered, in registration order ("GET /pay/print").
  std::vector<std::string> Routes() const;

  // Marks a registered route whose whole chain answers from memory, never
  // waiting on a store, the bus or a file: the server runs it on its I/O
  // thread instead of handing it to a worker.
  void SetNonBlocking(std::string_view method, std::string_view pattern);
  // Whether the request for this method and path (no query) runs such a
  // chain; a path that matches no route does (the 404 answer).
  bool NonBlocking(std::string_view method, std::string_view path) const;

 private:
  friend class RouterGroup;
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    HandlersChain chain;
    bool non_blocking = false;
  };
  void AddRoute(std::string_view method, std::string pattern, HandlersChain chain);

  // The best match for the path; its parameters when asked for.
  const Route* Find(std::string_view method, std::string_view path, Params* params) const;

  std::vector<Route> routes_;
};

// An engine with the router's standard middleware: the request log line and
// the recovery step that answers 500 to a failure nothing else caught.
std::unique_ptr<Engine> NewEngine();

// Joins a group prefix and a relative path as routes are named ("/pay" + "/print").
std::string JoinPaths(std::string_view base, std::string_view relative);

}  // namespace paysvc::api
