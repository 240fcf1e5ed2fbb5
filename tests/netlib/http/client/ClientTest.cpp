// The request cycle: redirects, credentials, status handling, authorization answers, the proxy,
// keep-alive and the stale-connection retry, cookies, name resolution.

#include "TestUtil.h"
#include "platform/Sockets.h"

using namespace netlib;
using namespace krvtest;

namespace {

TEST(Redirects, RelativeLocationDeliversOnlyTheFinalBody) {
  THttpTestServer server({{Redirect(301, "../b/final"), Ok("final body")}});
  TclHttp http;
  Quick(http);
  rtl::TMemoryStream body;
  http.Get(W(server.Url("/a/start")), &body);
  EXPECT_EQ(Contents(body), "final body");
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(RequestLine(r[1]), "GET /b/final HTTP/1.1");
  EXPECT_EQ(Str(http.Url().AbsoluteUri()), server.Url("/b/final"));
}

TEST(Redirects, FifteenAreFollowedTheSixteenthFails) {
  for (int count : {15, 16}) {
    TConnectionScript script;
    for (int i = 0; i < count; ++i) script.push_back(Redirect(302, "/r" + std::to_string(i + 1)));
    script.push_back(Ok("end"));
    THttpTestServer server({script});
    TclHttp http;
    Quick(http);
    rtl::TMemoryStream body;
    TOutcome r = Attempt([&] { http.Get(W(server.Url("/r0")), &body); });
    if (count == 15) {
      EXPECT_EQ(r.ClassName, "none") << r.Message;
      EXPECT_EQ(Contents(body), "end");
    } else {
      EXPECT_EQ(r.ClassName, "EclHttpError");
      EXPECT_EQ(r.Code, 302);
      EXPECT_EQ(r.Message, "HTTP/1.1 302 Moved");
      EXPECT_EQ(Contents(body), "");
    }
  }
}

TEST(Redirects, MethodAndBodyAfterTheRedirect) {
  struct TCase {
    int Status;
    std::string Line;
    bool BodyRepeated;
  } cases[] = {{302, "GET /next HTTP/1.1", false}, {303, "GET /next HTTP/1.1", false},
               {307, "POST /next HTTP/1.1", true}, {301, "POST /next HTTP/1.1", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Status);
    THttpTestServer server({{Redirect(c.Status, "/next"), Ok("ok")}});
    TclHttp http;
    Quick(http);
    rtl::TStringList header;
    header.Add(u"Content-Type: application/x-www-form-urlencoded");
    std::string data = "a=1&b=2";
    rtl::TBytesStream body(rtl::Bytes(data.begin(), data.end()));
    body.SetPosition(0);
    http.SendRequest(u"POST", W(server.Url("/form")), header, &body, nullptr, nullptr);
    auto r = server.Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(Has(r[0], "\r\n\r\na=1&b=2"));
    EXPECT_EQ(RequestLine(r[1]), c.Line);
    EXPECT_EQ(Has(r[1], "Content-Length: 7"), c.BodyRepeated);
    EXPECT_EQ(Has(r[1], "Content-Type"), c.BodyRepeated);
    EXPECT_EQ(Has(r[1], "\r\n\r\na=1&b=2"), c.BodyRepeated);
  }
}

TEST(Requests, PutPostDeleteAndHead) {
  THttpTestServer server({{Ok("1"), Ok("2"), Ok("3"), Ok("4")}});
  TclHttp http;
  Quick(http);
  std::string data = "put-data";
  rtl::TBytesStream source(rtl::Bytes(data.begin(), data.end()));
  rtl::TMemoryStream out;
  http.DoPut(W(server.Url("/p")), u"text/plain", &source, nullptr, &out);
  http.DoPost(W(server.Url("/q")), nullptr, nullptr, &out);
  http.DoDelete(W(server.Url("/d")), nullptr, &out);
  http.DoHead(W(server.Url("/h")), nullptr);
  EXPECT_EQ(Contents(out), "123");
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(RequestLine(r[0]), "PUT /p HTTP/1.1");
  EXPECT_TRUE(Has(r[0], "\r\nContent-Type: text/plain\r\n"));
  EXPECT_FALSE(Has(r[0], "Accept:"));
  EXPECT_TRUE(Has(r[0], "\r\n\r\nput-data"));
  EXPECT_EQ(RequestLine(r[1]), "POST /q HTTP/1.1");
  EXPECT_TRUE(Has(r[1], "\r\nContent-Length: 0\r\n"));
  EXPECT_EQ(RequestLine(r[2]), "DELETE /d HTTP/1.1");
  EXPECT_EQ(RequestLine(r[3]), "HEAD /h HTTP/1.1");
}

TEST(Redirects, NotAllowedFails) {
  THttpTestServer server({{Redirect(302, "/x")}});
  TclHttp http;
  Quick(http);
  http.SetAllowRedirects(false);
  TOutcome r = Attempt([&] { http.Get(W(server.Url()), nullptr); });
  EXPECT_EQ(r.ClassName, "EclHttpError");
  EXPECT_EQ(r.Code, 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Credentials follow a redirect only to the same scheme, host and port, below the same folder.
TEST(Redirects, AuthorizationField) {
  struct TCase {
    const char* Name;
    std::string From, To;  // paths; "@other" in To means the other host name of the same server
    bool Kept;
  } cases[] = {
      {"below the folder", "/dir/a", "/dir/sub/b", true},
      {"same folder", "/dir/a", "/dir/b", true},
      {"other folder", "/dir/a", "/other/b", false},
      {"folder case ignored", "/Dir/a", "/dir/b", true},
      {"other host", "/dir/a", "@other/dir/b", false},
      {"no path, other host", "", "@other/", false},
      {"no path, same host", "", "/any/where", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string to = c.To.rfind("@other", 0) == 0 ? "http://localhost:{PORT}" + c.To.substr(6)
                                                  : "http://127.0.0.1:{PORT}" + c.To;
    bool otherHost = c.To.rfind("@other", 0) == 0;
    THttpTestServer target(otherHost ? std::vector<TConnectionScript>{{Redirect(302, to)}, {Ok("")}}
                                     : std::vector<TConnectionScript>{{Redirect(302, to), Ok("")}});
    TclHttp http;
    Quick(http);
    http.SetAuthorization(u"Basic c2VjcmV0");
    http.Get(W("http://127.0.0.1:" + std::to_string(target.Port()) + c.From), nullptr);
    auto r = target.Requests();
    ASSERT_GE(r.size(), 2u);
    EXPECT_TRUE(Has(r[0], "Authorization: Basic c2VjcmV0"));
    EXPECT_EQ(Has(r[1], "Authorization:"), c.Kept) << r[1];
  }
  // Fields the caller wrote into the request head go, all of them.
  THttpTestServer target({{Redirect(302, "http://localhost:{PORT}/b")}, {Ok("")}});
  TclHttp http;
  Quick(http);
  rtl::TStringList head;
  head.Add(u"Authorization: Basic b25l");
  head.Add(u"Authorization: Basic dHdv");
  http.SendRequest(u"GET", W(target.Url("/a")), head, nullptr, nullptr, nullptr);
  auto r = target.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(Has(r[0], "Authorization: Basic dHdv"));
  EXPECT_FALSE(Has(r[1], "Authorization:")) << r[1];
}

TEST(Status, NotFoundWithAndWithoutSilentHttp) {
  std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n\r\nno such page\r\n";
  {
    THttpTestServer server({{reply}});
    TclHttp http;
    Quick(http);
    rtl::TMemoryStream body;
    try {
      http.Get(W(server.Url()), &body);
      ADD_FAILURE() << "no exception";
    } catch (const EclHttpError& e) {
      EXPECT_EQ(e.ErrorCode(), 404);
      EXPECT_EQ(e.Message(), u"HTTP/1.1 404 Not Found");
      EXPECT_EQ(e.ResponseText(), u"no such page\r\n");
    }
    EXPECT_EQ(Contents(body), "");
    EXPECT_TRUE(http.Active());  // the page was read whole: the connection stays usable
  }
  THttpTestServer server({{reply}});
  TclHttp http;
  Quick(http);
  http.SetSilentHTTP(true);
  rtl::TMemoryStream body;
  http.Get(W(server.Url()), &body);
  EXPECT_EQ(Contents(body), "no such page\r\n");
  EXPECT_EQ(http.StatusCode(), 404);
}

TEST(Authorization, BasicAnswerAndTheSixthChallengeFails) {
  std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 4\r\n\r\ndeny";
  {
    // Basic asks for a new connection for its first answer.
    THttpTestServer server({{challenge}, {Ok("in")}});
    TclHttp http;
    Quick(http);
    http.SetUserName(u"user");
    http.SetPassword(u"pass");
    rtl::TMemoryStream body;
    http.Get(W(server.Url()), &body);
    EXPECT_EQ(Contents(body), "in");
    auto r = server.Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(Has(r[0], "Authorization"));
    EXPECT_TRUE(Has(r[1], "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"));
  }
  {
    THttpTestServer server({{challenge}, TConnectionScript(5, challenge)});
    TclHttp http;
    Quick(http);
    http.SetUserName(u"user");
    http.SetPassword(u"pass");
    TOutcome out = Attempt([&] { http.Get(W(server.Url()), nullptr); });
    EXPECT_EQ(out.ClassName, "EclHttpError");
    EXPECT_EQ(out.Code, 401);
    EXPECT_EQ(server.Requests().size(), 6u);
  }
  {
    // A scheme nobody answers fails at once.
    THttpTestServer server({{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Strange x\r\nContent-Length: 0\r\n\r\n"}});
    TclHttp http;
    Quick(http);
    TOutcome out = Attempt([&] { http.Get(W(server.Url()), nullptr); });
    EXPECT_EQ(out.Code, 401);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(Authorization, PreemptiveBasicFromTheUrl) {
  THttpTestServer server({{Ok("")}});
  TclHttp http;
  Quick(http);
  http.SetAuthorizationType(atBasic);
  http.Get(W("http://user:pass@127.0.0.1:" + std::to_string(server.Port()) + "/"), nullptr);
  EXPECT_TRUE(Has(server.Requests()[0], "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"));
}

// The test server plays the proxy: it gets the absolute URI and answers 407 first.
TEST(Proxy, AbsoluteUriProxyConnectionAnd407) {
  THttpTestServer proxy({{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                          "Content-Length: 0\r\n\r\n"},
                         {Ok("via proxy")}, {Ok("")}, {Ok("")}});  // each new origin port: a new connection
  TclHttp http;
  Quick(http);
  http.ProxySettings().SetServer(u"127.0.0.1");
  http.ProxySettings().SetPort(proxy.Port());
  http.ProxySettings().SetUserName(u"puser");
  http.ProxySettings().SetPassword(u"ppass");
  rtl::TMemoryStream body;
  http.Get(u"http://origin.invalid:8081/page?q=1", &body);
  EXPECT_EQ(Contents(body), "via proxy");
  // Port 80 and, over plain HTTP, port 443 carry no suffix.
  http.Get(u"http://origin.invalid/p80", nullptr);
  http.Get(u"http://origin.invalid:443/p443", nullptr);
  auto r = proxy.Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(RequestLine(r[0]), "GET http://origin.invalid:8081/page?q=1 HTTP/1.1");
  EXPECT_TRUE(Has(r[0], "\r\nHost: origin.invalid:8081\r\n"));
  EXPECT_TRUE(Has(r[0], "\r\nProxy-Connection: Keep-Alive\r\n"));
  EXPECT_FALSE(Has(r[0], "\r\nConnection:"));
  EXPECT_TRUE(Has(r[1], "\r\nProxy-Authorization: Basic cHVzZXI6cHBhc3M=\r\n"));
  EXPECT_TRUE(Has(r[2], "\r\nHost: origin.invalid\r\n"));
  EXPECT_TRUE(Has(r[3], "\r\nHost: origin.invalid\r\n"));
}

// An https URL through a proxy first asks for a tunnel.
TEST(Proxy, TunnelIsRequestedWithConnect) {
  THttpTestServer proxy({{"HTTP/1.0 200 Connection established\r\n\r\n"}});
  TclHttp http;
  Quick(http);
  http.ProxySettings().SetServer(u"127.0.0.1");
  http.ProxySettings().SetPort(proxy.Port());
  TOutcome r = Attempt([&] { http.Get(u"https://secure.invalid/x", nullptr); });
  auto req = proxy.Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(RequestLine(req[0]), "CONNECT secure.invalid:443 HTTP/1.0");
  EXPECT_FALSE(Has(req[0], "Accept-Encoding"));
  // The scripted proxy speaks no TLS inside the tunnel and closes: the handshake fails, as a TLS
  // error or as the socket error of the closed connection, whichever the timing gives.
  EXPECT_TRUE(r.ClassName == "EclTlsError" || r.ClassName == "EclSocketError") << r.ClassName;
}

// The test server speaks SOCKS first, then HTTP; the target name is passed on unresolved.
TEST(Socks, RequestsThroughSocks4And5) {
  struct TCase {
    const char* Name;
    TSocksMode Mode;
    std::string User;
    bool RemoteResolve;
    std::string Url, Target;
  } cases[] = {
      {"socks4 address", smSocks4, "", true, "http://127.0.0.9:8080/a", "127.0.0.9:8080"},
      {"socks4a name", smSocks4, "", true, "http://origin.invalid/a", "origin.invalid:80"},
      {"socks5 name", smSocks5, "", true, "http://origin.invalid:81/a", "origin.invalid:81"},
      {"socks5 with password", smSocks5, "su:sp", true, "http://origin.invalid/a", "origin.invalid:80"},
      {"socks5 localhost resolved here", smSocks5, "", false, "http://localhost:82/a", "127.0.0.1:82"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpTestServer socks({{Ok("through socks")}}, false, c.Mode, c.User);
    TclHttp http;
    Quick(http);
    TclFirewallSettings& fw = http.FirewallSettings();
    fw.SetServer(u"127.0.0.1");
    fw.SetPort(socks.Port());
    fw.SetFirewallType(c.Mode == smSocks4 ? ftSocks4 : ftSocks5);
    fw.SetNeedResolveIP(c.RemoteResolve);
    if (!c.User.empty()) {
      fw.SetUserName(W(c.User.substr(0, c.User.find(':'))));
      fw.SetPassword(W(c.User.substr(c.User.find(':') + 1)));
    }
    rtl::TMemoryStream body;
    http.Get(W(c.Url), &body);
    EXPECT_EQ(Contents(body), "through socks");
    EXPECT_EQ(socks.SocksTargets(), std::vector<std::string>{c.Target});
    EXPECT_EQ(RequestLine(socks.Requests()[0]), "GET /a HTTP/1.1");
  }
  // A wrong password is refused by the server: a clear error, not a hang.
  THttpTestServer socks({{Ok("")}}, false, smSocks5, "su:sp");
  TclHttp http;
  Quick(http);
  http.FirewallSettings().SetServer(u"127.0.0.1");
  http.FirewallSettings().SetPort(socks.Port());
  http.FirewallSettings().SetFirewallType(ftSocks5);
  http.FirewallSettings().SetUserName(u"su");
  http.FirewallSettings().SetPassword(u"wrong");
  TOutcome r = Attempt([&] { http.Get(u"http://origin.invalid/", nullptr); });
  EXPECT_NE(r.ClassName, "none");
}

TEST(Connection, StaleKeptConnectionIsSentAgainOnce) {
  // The first connection answers one request and then goes away although it allowed keep-alive.
  THttpTestServer server({{Ok("first")}, {Ok("second")}});
  TclHttp http;
  Quick(http);
  rtl::TMemoryStream a, b;
  http.Get(W(server.Url("/1")), &a);
  EXPECT_TRUE(http.Active());
  ASSERT_TRUE(server.WaitClosed(1));  // the kept connection is gone on the server's side
  http.Get(W(server.Url("/2")), &b);
  EXPECT_EQ(Contents(b), "second");
  EXPECT_EQ(server.Connections(), 2);
  // A fresh connection that fails is not retried.
  THttpTestServer dead({{CloseNow}});
  TclHttp other;
  Quick(other);
  TOutcome r = Attempt([&] { other.Get(W(dead.Url()), nullptr); });
  EXPECT_EQ(r.ClassName, "EclSocketError");
  EXPECT_EQ(dead.Connections(), 1);
}

TEST(Connection, KeepAliveDecision) {
  struct TCase {
    const char* Name;
    std::string Reply;
    bool KeepConnection;
    TclHttpVersion Version;
    bool StaysOpen;
  } cases[] = {
      {"1.1", Ok("x"), true, hvHttp1_1, true},
      {"1.1 close", Ok("x", "Connection: close\r\n"), true, hvHttp1_1, false},
      {"1.1 CLOSE", Ok("x", "Connection: CLOSE\r\n"), true, hvHttp1_1, false},
      {"1.0 response", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", true, hvHttp1_1, false},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx", true, hvHttp1_1, true},
      {"client 1.0", Ok("x"), true, hvHttp1_0, false},
      {"client 1.0 keep-alive", Ok("x", "Connection: Keep-Alive\r\n"), true, hvHttp1_0, true},
      {"KeepConnection off", Ok("x", "Connection: Keep-Alive\r\n"), false, hvHttp1_1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpTestServer server({{c.Reply}});
    TclHttp http;
    Quick(http);
    http.SetKeepConnection(c.KeepConnection);
    http.SetHttpVersion(c.Version);
    http.Get(W(server.Url()), nullptr);
    EXPECT_EQ(http.Active(), c.StaysOpen);
  }
}

TEST(Connection, BodylessResponsesKeepTheConnectionInStep) {
  THttpTestServer server({{"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", Ok("after")}});
  TclHttp http;
  Quick(http);
  rtl::TMemoryStream body;
  http.Get(W(server.Url()), &body);
  http.Get(W(server.Url()), &body);
  http.DoHead(W(server.Url()), nullptr);
  http.Get(W(server.Url()), &body);
  EXPECT_EQ(Contents(body), "after");
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(RequestLine(r[2]), "HEAD / HTTP/1.1");
  EXPECT_EQ(server.Connections(), 1);
}

TEST(Cookies, CarriedAcrossARedirectByTheOwnStore) {
  THttpTestServer server({{Redirect(302, "/b", "Set-Cookie: sid=42; Path=/\r\n"), Ok("b")}});
  TclHttp http;
  Quick(http);
  http.Get(W(server.Url("/a")), nullptr);
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(Has(r[0], "Cookie:"));
  EXPECT_TRUE(Has(r[1], "\r\nCookie: sid=42\r\n")) << r[1];
  // Without cookies nothing is stored or sent, but the response's cookies are still read.
  THttpTestServer off({{Redirect(302, "/b", "Set-Cookie: sid=42; Path=/\r\n"), Ok("b")}});
  TclHttp plain;
  Quick(plain);
  plain.SetAllowCookies(false);
  int seen = 0;
  plain.OnReceiveHeader = [&](TclHttp*, const rtl::String&, const rtl::String&, const rtl::TStringList&,
                              TclCookieList& cookies, bool&) { seen += cookies.Count(); };
  plain.Get(W(off.Url("/a")), nullptr);
  EXPECT_FALSE(Has(off.Requests()[1], "Cookie:"));
  EXPECT_EQ(seen, 1);
}

// Path and domain as servers set them: the folder of the request without its query, segment
// boundaries, attributes only after the value, and an address or "localhost" naming itself.
TEST(Cookies, PathAndDomainRulesOnTheWire) {
  std::string set =
      "Set-Cookie: folder=1\r\nSet-Cookie: next=/a?path=/admin; Path=/\r\nSet-Cookie: ip=1; Domain=127.0.0.1; Path=/\r\n"
      "Set-Cookie: tail=1; Domain=0.0.1; Path=/\r\n";
  THttpTestServer server({{Ok("", set), Ok(""), Ok(""), Ok(""), Ok("")}});
  TclHttp http;
  Quick(http);
  for (const char* path : {"/dir/page?back=/x/y", "/dir/other", "/dir", "/directory", "/admin"})
    http.Get(W(server.Url(path)), nullptr);
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_FALSE(Has(r[0], "Cookie:"));
  EXPECT_TRUE(Has(r[1], "\r\nCookie: folder=1; ip=1; next=/a?path=/admin\r\n")) << r[1];
  EXPECT_TRUE(Has(r[2], "\r\nCookie: folder=1; ip=1; next=/a?path=/admin\r\n")) << r[2];
  EXPECT_TRUE(Has(r[3], "\r\nCookie: ip=1; next=/a?path=/admin\r\n")) << r[3];
  EXPECT_TRUE(Has(r[4], "\r\nCookie: ip=1; next=/a?path=/admin\r\n")) << r[4];

  THttpTestServer named({{Ok("", "Set-Cookie: lh=1; Domain=localhost\r\n"), Ok("")}});
  TclHttp local;
  Quick(local);
  std::string url = "http://localhost:" + std::to_string(named.Port()) + "/";
  local.Get(W(url), nullptr);
  local.Get(W(url), nullptr);
  ASSERT_EQ(named.Requests().size(), 2u);
  EXPECT_TRUE(Has(named.Requests()[1], "\r\nCookie: lh=1\r\n")) << named.Requests()[1];
}

TEST(Cookies, ExternalStoreIsForgottenWhenFreed) {
  TclHttp http;
  auto store = std::make_unique<TclCookieManager>();
  http.SetCookieManager(store.get());
  EXPECT_EQ(http.CookieManager(), store.get());
  store.reset();
  EXPECT_EQ(http.CookieManager(), nullptr);
}

// Names other than "localhost" never reach the machine's resolver here.
int RefuseEveryName(const char*, const char*, const platform::TAddressInfo*, platform::TAddressInfo**) {
  return platform::WSAHOST_NOT_FOUND;
}

TEST(Resolution, UnknownHostFailsClearly) {
  platform::TSocketFunctions table = platform::SystemSocketFunctions();
  table.getaddrinfo = RefuseEveryName;
  platform::TSocketFunctions old = platform::ReplaceSocketFunctions(table);
  TclHttp http;
  Quick(http);
  TOutcome r = Attempt([&] { http.Get(u"http://no-such-host.invalid/", nullptr); });
  platform::ReplaceSocketFunctions(old);
  EXPECT_EQ(r.ClassName, "EclSocketError");
  EXPECT_EQ(r.Code, 11001);
}

TEST(Connection, LocalhostAndIPv6Loopback) {
  THttpTestServer v6({{Ok("six")}}, true);
  TclHttp http;
  Quick(http);
  rtl::TMemoryStream body;
  http.Get(W("http://[::1]:" + std::to_string(v6.Port()) + "/"), &body);
  EXPECT_EQ(Contents(body), "six");
}

TEST(Events, OrderAndArguments) {
  THttpTestServer server({{Redirect(301, "/b"), Ok("b")}});
  TclHttp http;
  Quick(http);
  std::vector<std::string> log;
  http.OnSendRequest = [&](TclHttp* s, const rtl::String& m, const rtl::String& u, const rtl::TStringList&) {
    EXPECT_EQ(s, &http);
    log.push_back("send " + Str(m) + " " + Str(u).substr(Str(u).rfind('/')));
  };
  http.OnRedirect = [&](TclHttp*, const rtl::TStringList&, int code, const TclHttpResponseHeader& h,
                        const rtl::TStringList& text, rtl::String&, bool&, bool&) {
    log.push_back("redirect " + std::to_string(code) + " " + Str(h.Location()) + " " + Str(text.Text()));
  };
  http.OnReceiveResponse = [&](TclHttp*, const rtl::String&, const rtl::String&, const rtl::TStringList& h, TclCookieList&) {
    log.push_back("response " + Str(h[0]));
  };
  http.Get(W(server.Url("/a")), nullptr);
  std::vector<std::string> want = {"send GET /a", "response HTTP/1.1 301 Moved", "redirect 301 /b moved-txt\r\n",
                                   "send GET /b", "response HTTP/1.1 200 OK"};
  EXPECT_EQ(log, want);
}

}  // namespace
