// A proxy decision put into a client: the settings it sets and clears, and requests that go
// through the proxy or SOCKS server named only by (the test's own) environment.
#include <map>

#include "TestUtil.h"
#include "netlib/http/clProxyApply.h"

using namespace netlib;
using namespace krvtest;

namespace {

TclProxyDecision Decide(const std::map<std::string, std::string>& AEnv, const std::string& AScheme,
                        const std::string& AHost) {
  return GetEnvironmentProxy(AScheme, AHost, [&](const char* AName) -> std::optional<std::string> {
    auto it = AEnv.find(AName);
    if (it == AEnv.end()) return std::nullopt;
    return it->second;
  });
}

const std::string kProxyAsksBasic =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";

}  // namespace

TEST(ProxyApply, ADecisionReplacesBothSettings) {
  struct TCase {
    const char* Name;
    std::string Proxy;
    // expected: HTTP proxy "server port user pass basic", SOCKS "type server port user pass remote"
    std::string Http, Socks;
  } cases[] = {
      {"none", "", "", ""},
      {"http with credentials", "http://u:p%3A@h:3128", "h 3128 u p: auto", ""},
      {"http without credentials", "h2", "h2 1080   auto", ""},
      {"socks4", "socks4://s:1", "", "4 s 1   local"},
      {"socks4a", "socks4a://id@s:2", "", "4 s 2 id  remote"},
      {"socks5", "socks5://u:p@[::1]:3", "", "5 ::1 3 u p local"},
      {"socks5h", "socks5h://s", "", "5 s 1080   remote"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TclHttp http;
    // Whatever was set before goes.
    http.ProxySettings().SetServer(u"old");
    http.ProxySettings().SetUserName(u"old");
    http.FirewallSettings().SetServer(u"old");
    http.FirewallSettings().SetPassword(u"old");
    ApplyProxyDecision(Decide(c.Proxy.empty() ? std::map<std::string, std::string>{}
                                              : std::map<std::string, std::string>{{"http_proxy", c.Proxy}},
                              "http", "example.com"),
                       http);
    const TclHttpProxySettings& p = http.ProxySettings();
    const TclFirewallSettings& f = http.FirewallSettings();
    std::string httpSide = p.Server().empty() ? "" : Str(p.Server()) + " " + std::to_string(p.Port()) + " " +
                                                          Str(p.UserName()) + " " + Str(p.Password()) + " " +
                                                          (p.AuthorizationType() == atBasic ? "basic" : "auto");
    std::string socksSide = f.Server().empty() ? "" : std::string(f.FirewallType() == ftSocks4 ? "4 " : "5 ") +
                                                          Str(f.Server()) + " " + std::to_string(f.Port()) + " " +
                                                          Str(f.UserName()) + " " + Str(f.Password()) + " " +
                                                          (f.NeedResolveIP() ? "remote" : "local");
    EXPECT_EQ(httpSide, c.Http);
    EXPECT_EQ(socksSide, c.Socks);
    // The side not chosen keeps nothing of the old values.
    if (c.Http.empty()) {
      EXPECT_TRUE(p.UserName().empty());
    }
    if (c.Socks.empty()) {
      EXPECT_TRUE(f.Password().empty());
    }
  }
}

// http_proxy with credentials: the proxy gets the absolute URI, and the credentials only in the
// scheme it asks for.
TEST(ProxyApply, RequestGoesThroughTheHttpProxyOfTheEnvironment) {
  THttpTestServer proxy({{kProxyAsksBasic}, {Ok("via proxy")}});
  TclHttp http;
  Quick(http);
  ApplyProxyDecision(Decide({{"http_proxy", "http://pu:p%40ss@127.0.0.1:" + std::to_string(proxy.Port())}}, "http",
                            "origin.invalid"),
                     http);
  rtl::TMemoryStream body;
  http.Get(u"http://origin.invalid:8081/x", &body);
  EXPECT_EQ(Contents(body), "via proxy");
  auto r = proxy.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].substr(0, r[0].find("\r\n")), "GET http://origin.invalid:8081/x HTTP/1.1");
  EXPECT_FALSE(Has(r[0], "Proxy-Authorization")) << "never sent unasked";
  EXPECT_NE(r[1].find("\r\nProxy-Authorization: Basic cHU6cEBzcw==\r\n"), std::string::npos);
}

// all_proxy=socks5h://: the SOCKS server is asked for the target by name.
TEST(ProxyApply, RequestGoesThroughTheSocksProxyOfTheEnvironment) {
  THttpTestServer socks({{Ok("through socks")}}, false, smSocks5, "su:sp");
  TclHttp http;
  Quick(http);
  ApplyProxyDecision(Decide({{"all_proxy", "socks5h://su:sp@127.0.0.1:" + std::to_string(socks.Port())}}, "http",
                            "origin.invalid"),
                     http);
  rtl::TMemoryStream body;
  http.Get(u"http://origin.invalid/a", &body);
  EXPECT_EQ(Contents(body), "through socks");
  EXPECT_EQ(socks.SocksTargets(), std::vector<std::string>{"origin.invalid:80"});
}

namespace {

TclEnvironmentLookup Environment(std::map<std::string, std::string> AEnv) {
  return [env = std::move(AEnv)](const char* AName) -> std::optional<std::string> {
    auto it = env.find(AName);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// The proxy is chosen for each request's own URL: a redirect from http to https moves from
// http_proxy to https_proxy (with that proxy's credentials, never the other's), and one to an
// exempt host goes direct.
TEST(ProxyApply, TheEnvironmentsProxyFollowsRedirects) {
  {
    SCOPED_TRACE("http to https");
    THttpTestServer httpProxy({{kProxyAsksBasic}, {Redirect(302, "https://secure.invalid/s")}});
    THttpTestServer httpsProxy({{kProxyAsksBasic}, {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
    TclHttp http;
    Quick(http);
    UseEnvironmentProxy(http, std::nullopt,
                        Environment({{"http_proxy", "http://a:b@127.0.0.1:" + std::to_string(httpProxy.Port())},
                                     {"https_proxy", "http://c:d@127.0.0.1:" + std::to_string(httpsProxy.Port())}}));
    rtl::TMemoryStream body;
    TOutcome r = Attempt([&] { http.Get(u"http://origin.invalid/a", &body); });
    EXPECT_EQ(r.ClassName, "EclHttpError");
    EXPECT_EQ(r.Code, 403);
    auto first = httpProxy.Requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(RequestLine(first[1]), "GET http://origin.invalid/a HTTP/1.1");
    EXPECT_TRUE(Has(first[1], "\r\nProxy-Authorization: Basic YTpi\r\n"));
    auto second = httpsProxy.Requests();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(RequestLine(second[1]), "CONNECT secure.invalid:443 HTTP/1.0");
    EXPECT_TRUE(Has(second[1], "\r\nProxy-Authorization: Basic Yzpk\r\n"));
    EXPECT_FALSE(Has(second[0] + second[1], "YTpi"));
  }
  {
    SCOPED_TRACE("to an exempt host");
    THttpTestServer direct({{Ok("direct")}});
    THttpTestServer proxy({{Redirect(302, "http://localhost:" + std::to_string(direct.Port()) + "/b")}});
    TclHttp http;
    Quick(http);
    UseEnvironmentProxy(http, std::nullopt,
                        Environment({{"http_proxy", "http://a:b@127.0.0.1:" + std::to_string(proxy.Port())},
                                     {"no_proxy", "localhost"}}));
    rtl::TMemoryStream body;
    http.Get(u"http://origin.invalid/a", &body);
    EXPECT_EQ(Contents(body), "direct");
    ASSERT_EQ(direct.Requests().size(), 1u);
    EXPECT_EQ(RequestLine(direct.Requests()[0]), "GET /b HTTP/1.1");
    EXPECT_FALSE(Has(direct.Requests()[0], "Proxy-Authorization")) << "the proxy's password stays with the proxy";
    EXPECT_EQ(proxy.Requests().size(), 1u);
  }
}

// A kept connection is closed when the SOCKS settings change, as when the HTTP proxy changes:
// the next request goes through the new SOCKS server, not down the old direct connection.
TEST(ProxyApply, ChangedSocksSettingsCloseTheKeptConnection) {
  THttpTestServer origin({{Ok("first"), Ok("kept")}});
  THttpTestServer socks({{Ok("through socks")}}, false, smSocks5);
  TclHttp http;
  Quick(http);
  rtl::TMemoryStream first, second;
  http.Get(W(origin.Url("/a")), &first);
  EXPECT_EQ(Contents(first), "first");
  ASSERT_TRUE(http.Active());
  http.FirewallSettings().SetFirewallType(ftSocks5);
  http.FirewallSettings().SetServer(u"127.0.0.1");
  http.FirewallSettings().SetPort(socks.Port());
  http.Get(W(origin.Url("/b")), &second);
  EXPECT_EQ(Contents(second), "through socks");
  EXPECT_EQ(socks.SocksTargets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.Port())});
}

// A proxy variable that cannot be read fails the request before anything is sent, naming it.
TEST(ProxyApply, AMalformedVariableFailsTheRequest) {
  THttpTestServer server({{Ok("never")}});
  TclHttp http;
  Quick(http);
  UseEnvironmentProxy(http, std::nullopt, Environment({{"http_proxy", "ftp://proxy.invalid:21"}}));
  rtl::TMemoryStream body;
  TOutcome r = Attempt([&] { http.Get(W(server.Url()), &body); });
  EXPECT_EQ(r.ClassName, "EclProxyEnvironmentError");
  EXPECT_EQ(r.Message.rfind("Invalid proxy in http_proxy: ", 0), 0u) << r.Message;
  EXPECT_EQ(body.Size(), 0);
  EXPECT_FALSE(http.Active());
}
