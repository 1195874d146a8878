/*
 * Resolves the host names of ICE servers asynchronously through GIO's default resolver and passes
 * the resolved list to the caller's callback. start copies numeric hosts straight through and
 * launches one look-up per named host. Each completion stores its address and lowers a shared
 * pending count, and the last one calls State::finish, which builds the output and drops servers
 * that did not resolve. Callbacks hold only a weak reference to State, so after the resolver is
 * destroyed or cancelled, late completions only free their results.
 */
#include "resolver.hpp"

#include "log.hpp"

#include <gio/gio.h>

#include <arpa/inet.h>

namespace rtc::impl {

namespace {

bool isNumeric(const std::string& host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// IPv4 preferred; "" when the list holds no usable address.
std::string pickAddress(GList* addresses) {
    std::string v6;
    for (GList* l = addresses; l; l = l->next) {
        auto* a = G_INET_ADDRESS(l->data);
        gchar* text = g_inet_address_to_string(a);
        const std::string s = text ? text : "";
        g_free(text);
        // The first IPv4 address wins at once; otherwise the first IPv6 address seen is kept.
        if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV4) return s;
        if (v6.empty()) v6 = s;
    }
    return v6;
}

}  // namespace

struct ServerResolver::State {
    std::vector<IceServer> servers;
    std::vector<std::string> addresses;  // per server; "" = not (yet) resolved
    size_t pending = 0;
    bool cancelled = false;
    Done done;
    GCancellable* cancellable = g_cancellable_new();

    ~State() { g_object_unref(cancellable); }

    void finish() {
        std::vector<ResolvedServer> out;
        std::vector<std::string> tls;
        for (size_t i = 0; i < servers.size(); ++i) {
            const auto& s = servers[i];
            const std::string label = s.hostname + ":" + std::to_string(s.port);
            if (addresses[i].empty()) {
                logWarning("ICE server " + label + " does not resolve, skipped");
                continue;
            }
            ResolvedServer r;
            r.type = s.type;
            r.ip = addresses[i];
            r.port = s.port;
            r.username = s.username;
            r.password = s.password;
            r.tcp = s.type == IceServer::Type::Turn && s.relayType == IceServer::RelayType::TurnTcp;
            r.label = label;
            out.push_back(std::move(r));
            // One entry per output server, so tls[i] pairs with out[i]; only TURN over TLS gets
            // its hostname, all others get "".
            tls.push_back(s.type == IceServer::Type::Turn && s.relayType == IceServer::RelayType::TurnTls ? s.hostname
                                                                                                         : std::string());
        }
        // done is moved out and cleared before the call, so a second finish finds nothing to call;
        // after cancel it is already empty.
        auto fn = std::move(done);
        done = nullptr;
        if (fn) fn(std::move(out), std::move(tls));
    }
};

namespace {

struct Lookup {
    std::weak_ptr<ServerResolver::State> state;
    size_t index;
};

// Runs on the network thread (the context the look-up was started from), also when
// the look-up was cancelled; then it only frees what it was given.
void onResolved(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership of the Lookup allocated in start, so it is freed on every return path.
    std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
    GError* error = nullptr;
    GList* list = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
    const std::string address = list ? pickAddress(list) : std::string();
    g_resolver_free_addresses(list);
    if (error) g_error_free(error);
    auto st = lookup->state.lock();
    // With State gone or cancelled, pending is not lowered, so finish never runs for this batch.
    if (!st || st->cancelled) return;
    st->addresses[lookup->index] = address;
    if (--st->pending == 0) st->finish();
}

}  // namespace

std::shared_ptr<ServerResolver> ServerResolver::start(std::vector<IceServer> servers, Done done) {
    std::shared_ptr<ServerResolver> r(new ServerResolver);
    auto st = std::make_shared<State>();
    r->mState = st;
    st->servers = std::move(servers);
    st->addresses.assign(st->servers.size(), std::string());
    st->done = std::move(done);
    std::vector<size_t> names;
    for (size_t i = 0; i < st->servers.size(); ++i) {
        if (isNumeric(st->servers[i].hostname)) st->addresses[i] = st->servers[i].hostname;
        else names.push_back(i);
    }
    // When every host is numeric, finish runs right here, so done is called before start returns.
    if (names.empty()) {
        st->finish();
        return r;
    }
    st->pending = names.size();
    GResolver* resolver = g_resolver_get_default();
    for (size_t i : names) {
        // Each Lookup holds only a weak_ptr, so a look-up in flight does not keep State alive.
        g_resolver_lookup_by_name_async(resolver, st->servers[i].hostname.c_str(), st->cancellable, &onResolved,
                                        new Lookup{st, i});
    }
    g_object_unref(resolver);
    return r;
}

ServerResolver::~ServerResolver() { cancel(); }

void ServerResolver::cancel() {
    // A second cancel is a no-op; clearing done ensures the callback is never invoked once cancel
    // has run.
    if (!mState || mState->cancelled) return;
    mState->cancelled = true;
    mState->done = nullptr;
    g_cancellable_cancel(mState->cancellable);
}

}  // namespace rtc::impl
