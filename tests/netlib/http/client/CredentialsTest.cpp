// Credentials go only where they were given; redirects only to http and https; a proxy tunnel is
// set up once per connection and carries only the origin's fields; NTLM and Negotiate start
// again when the response with their challenge closes the connection. Loopback peers only: the
// scripted HTTP server, and for tunnels a proxy that plays the origin with TLS inside its tunnel.
#include <optional>

#include "../../transport/tls/TlsTestUtil.h"
#include "TestUtil.h"
#include "netlib/auth/clEncoder.h"
#include "platform/sspi/Ntlm.h"
#include "platform/sspi/Spnego.h"

using namespace netlib;
using namespace krvtest;

namespace {

std::string Unauthorized(const std::string& AChallenge, const std::string& AExtra = "") {
  return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + AChallenge + "\r\n" + AExtra +
         "Content-Length: 4\r\n\r\ndeny";
}

std::string Replace(std::string AText, const std::string& AWhat, const std::string& AWith) {
  for (size_t p; (p = AText.find(AWhat)) != std::string::npos;) AText.replace(p, AWhat.size(), AWith);
  return AText;
}

void UseProxy(TclHttp& AHttp, int APort) {
  AHttp.ProxySettings().SetServer(u"127.0.0.1");
  AHttp.ProxySettings().SetPort(APort);
}

// A listening port that nobody may connect to.
class TUntouchedPort {
 public:
  TUntouchedPort() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FPort = transport_test::BindLoopback(FSocket, false);
    listen(FSocket, 4);
  }
  ~TUntouchedPort() { close(FSocket); }
  int Port() const { return FPort; }
  bool Connected() const {
    int s = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return false;
    close(s);
    return true;
  }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// An HTTP proxy for https: it records the head it gets, grants CONNECT and then plays the origin
// inside the tunnel (TLS with the tests' certificate for 127.0.0.1), answering the requests in
// there with AInner in turn. It serves AConnections connections one after the other, each until
// the client closes it, or, with AThenClose, closes each itself after the last answer.
class TTunnelProxy {
 public:
  explicit TTunnelProxy(std::vector<std::string> AInner, int AConnections = 1, bool AThenClose = false)
      : FServer(AConnections, [this, AInner, AThenClose](int& fd, int) { Serve(fd, AInner, AThenClose); }) {}
  int Port() const { return FServer.Port(); }
  bool WaitServed(int AConnections) { return FServer.WaitServed(AConnections); }
  std::vector<std::string> Outer() {
    FServer.Join();
    return FOuter;
  }
  std::vector<std::string> Inner() {
    FServer.Join();
    return FInner;
  }

 private:
  void Serve(int fd, const std::vector<std::string>& AInner, bool AThenClose) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    FOuter.push_back(head);
    if (head.rfind("CONNECT ", 0) != 0) return;
    transport_test::TLoopbackServer::SendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    tls_test::TServerTls t(fd, *tls_test::TPki::Get().Good);
    if (!t.Accept()) return;
    for (const std::string& answer : AInner) {
      std::string inner = t.ReadUntil("\r\n\r\n");
      if (inner.empty()) return;
      FInner.push_back(inner);
      t.Send(answer);
    }
    if (AThenClose)
      t.Shutdown();
    else
      t.ReadToCloseNotify();
  }

  // Written by the server's thread, read after it ended.
  std::vector<std::string> FOuter, FInner;
  tls_test::TSequentialServer FServer;
};

// Short time-outs, the tests' authority trusted, through the proxy at APort.
void ThroughTunnelProxy(TclHttp& AHttp, int APort) {
  Quick(AHttp);
  AHttp.SetCAFile(W(tls_test::TPki::Get().CaFile));
  UseProxy(AHttp, APort);
}

void SetProxyUser(TclHttp& AHttp) {
  AHttp.ProxySettings().SetUserName(u"pu");
  AHttp.ProxySettings().SetPassword(u"pp");
}

const std::string ProxyChallenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";

}  // namespace

// 127.0.0.1 redirects to localhost, the same server under another origin, which then asks for
// credentials: whatever the scheme, nothing of the user's answers it.
TEST(Credentials, NoneAnswerAChallengeAtAnotherOrigin) {
  struct TSource {
    const char* Name;
    std::function<void(TclHttp&)> Set;
    std::string UserInfo;
  } sources[] = {
      {"UserName and Password", [](TclHttp& h) { h.SetUserName(u"user"), h.SetPassword(u"pass"); }, ""},
      {"user info of the URL", [](TclHttp&) {}, "user:pass@"},
      {"preemptive Basic",
       [](TclHttp& h) { h.SetUserName(u"user"), h.SetPassword(u"pass"), h.SetAuthorizationType(atBasic); }, ""},
      {"stored Authorization", [](TclHttp& h) { h.SetAuthorization(u"Basic c2VjcmV0"); }, ""},
  };
  const char* challenges[] = {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "NTLM",
                              "Negotiate"};
  for (const TSource& source : sources) {
    for (const char* challenge : challenges) {
      SCOPED_TRACE(std::string(source.Name) + ", " + challenge);
      THttpTestServer server({{Redirect(302, "http://localhost:{PORT}/b")}, {Unauthorized(challenge)}});
      TclHttp http;
      Quick(http);
      source.Set(http);
      TOutcome r = Attempt([&] {
        http.Get(W("http://" + source.UserInfo + "127.0.0.1:" + std::to_string(server.Port()) + "/a"), nullptr);
      });
      http.Close();
      EXPECT_EQ(r.ClassName, "EclHttpError") << r.Message;
      EXPECT_EQ(r.Code, 401);
      auto req = server.Requests();
      ASSERT_EQ(req.size(), 2u);
      EXPECT_EQ(RequestLine(req[1]), "GET /b HTTP/1.1");
      EXPECT_FALSE(Has(req[1], "Authorization:")) << req[1];
    }
  }
}

// Back at the origin they were given for, the credentials answer again.
TEST(Credentials, AnswerAgainBackAtTheirOrigin) {
  THttpTestServer server({{Redirect(302, "http://localhost:{PORT}/b")},
                          {Redirect(302, "http://127.0.0.1:{PORT}/c")},
                          {Unauthorized("Basic realm=\"r\"")},
                          {Ok("in")}});
  TclHttp http;
  Quick(http);
  http.SetUserName(u"user");
  http.SetPassword(u"pass");
  rtl::TMemoryStream body;
  http.Get(W(server.Url("/a")), &body);
  http.Close();
  EXPECT_EQ(Contents(body), "in");
  auto req = server.Requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(RequestLine(req[3]), "GET /c HTTP/1.1");
  EXPECT_TRUE(Has(req[3], "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"));
}

// User info and fragment stay in the client, directly and in the absolute form for a proxy.
TEST(Credentials, RequestTargetCarriesNeitherUserInfoNorFragment) {
  struct TCase {
    std::string Url;
    bool Proxy;
    std::string Line, Host;
  } cases[] = {
      {"http://u:p@127.0.0.1:{PORT}/x?q#f", false, "GET /x?q HTTP/1.1", "127.0.0.1:{PORT}"},
      {"http://127.0.0.1:{PORT}/x#f?y", false, "GET /x HTTP/1.1", "127.0.0.1:{PORT}"},
      {"http://u@127.0.0.1:{PORT}#f", false, "GET / HTTP/1.1", "127.0.0.1:{PORT}"},
      {"http://u:p@origin.invalid:8081/x?q#f", true, "GET http://origin.invalid:8081/x?q HTTP/1.1",
       "origin.invalid:8081"},
      {"http://u:p%40x@origin.invalid/x#f", true, "GET http://origin.invalid/x HTTP/1.1", "origin.invalid"},
      {"http://a@b:p@origin.invalid/x", true, "GET http://origin.invalid/x HTTP/1.1", "origin.invalid"},
      {"http://:p@origin.invalid#f", true, "GET http://origin.invalid/ HTTP/1.1", "origin.invalid"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Url);
    THttpTestServer server({{Ok("")}});
    const std::string port = std::to_string(server.Port());
    TclHttp http;
    Quick(http);
    if (c.Proxy) UseProxy(http, server.Port());
    http.Get(W(Replace(c.Url, "{PORT}", port)), nullptr);
    http.Close();
    auto req = server.Requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(RequestLine(req[0]), Replace(c.Line, "{PORT}", port));
    EXPECT_TRUE(Has(req[0], "\r\nHost: " + Replace(c.Host, "{PORT}", port) + "\r\n")) << req[0];
    EXPECT_FALSE(Has(req[0], "Authorization")) << req[0];
  }
}

// Only a challenge whose scheme token is Basic gets the Basic answer.
TEST(Credentials, ChallengeIsMatchedByItsSchemeToken) {
  struct TCase {
    const char* Challenge;
    bool Answered;
  } cases[] = {
      {"Digest realm=\"basic\", nonce=\"n\", algorithm=SHA-256", false},  // a Digest we cannot answer
      {"X-Basic realm=\"r\"", false},
      {"Newauth realm=\"basic\", Digest realm=basic, algorithm=SHA-256", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256, Basic realm=\"b\"", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Challenge);
    THttpTestServer server(c.Answered ? std::vector<TConnectionScript>{{Unauthorized(c.Challenge)}, {Ok("in")}}
                                      : std::vector<TConnectionScript>{{Unauthorized(c.Challenge)}});
    TclHttp http;
    Quick(http);
    http.SetUserName(u"user");
    http.SetPassword(u"pass");
    TOutcome r = Attempt([&] { http.Get(W(server.Url()), nullptr); });
    http.Close();
    auto req = server.Requests();
    if (c.Answered) {
      EXPECT_EQ(r.ClassName, "none") << r.Message;
      ASSERT_EQ(req.size(), 2u);
      EXPECT_TRUE(Has(req[1], "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"));
    } else {
      EXPECT_EQ(r.ClassName, "EclHttpError") << r.Message;
      EXPECT_EQ(r.Code, 401);
      EXPECT_EQ(req.size(), 1u);
    }
  }
}

// A redirect to any scheme but http and https ends the request; nothing is sent for it.
TEST(Redirects, OnlyToHttpAndHttps) {
  TUntouchedPort other;
  const std::string port = std::to_string(other.Port());
  struct TCase {
    std::string Location, Scheme;
    bool Silent;
  } cases[] = {
      {"file:///etc/passwd", "file", false},
      {"FILE:/etc/passwd", "FILE", false},
      {"ftp://127.0.0.1:" + port + "/x", "ftp", false},
      {"gopher://127.0.0.1:" + port + "/", "gopher", false},
      {"mailto:root@127.0.0.1", "mailto", false},
      {"localhost:" + port + "/x", "localhost", false},  // a scheme, not a host
      {"javascript:alert(1)", "javascript", false},
      {"file:///etc/passwd", "file", true},  // a refusal, not an HTTP status to report silently
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Location);
    THttpTestServer server({{Redirect(302, c.Location)}});
    TclHttp http;
    Quick(http);
    http.SetSilentHTTP(c.Silent);
    rtl::TMemoryStream body;
    TOutcome r = Attempt([&] { http.Get(W(server.Url("/start")), &body); });
    http.Close();
    EXPECT_EQ(r.ClassName, "EclHttpError");
    EXPECT_EQ(r.Code, 302);
    EXPECT_EQ(r.Message, "The redirect to a \"" + c.Scheme + "\" URL was refused: only http and https are followed");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_FALSE(other.Connected());
    EXPECT_EQ(Str(http.Url().AbsoluteUri()), server.Url("/start"));
    EXPECT_EQ(body.Size(), 0);
  }
}

// The second https request over the kept proxy connection goes straight into the tunnel, as
// the origin's request: "Connection", not the proxy's field. A tunnel that the other side has
// closed meanwhile is made again.
TEST(Tunnel, SetUpOncePerKeptConnection) {
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closed after each answer" : "kept");
    TTunnelProxy proxy(closes ? std::vector<std::string>{Ok("x")} : std::vector<std::string>{Ok("x"), Ok("x")},
                       closes ? 2 : 1, closes);
    TclHttp http;
    ThroughTunnelProxy(http, proxy.Port());
    rtl::TMemoryStream a, b;
    http.Get(u"https://127.0.0.1:4443/a", &a);
    if (closes) {
      ASSERT_TRUE(proxy.WaitServed(1));  // the tunnel is gone on the proxy's side
    }
    http.Get(u"https://127.0.0.1:4443/b", &b);
    http.Close();
    EXPECT_EQ(Contents(a) + Contents(b), "xx");
    auto outer = proxy.Outer();
    EXPECT_EQ(outer.size(), closes ? 2u : 1u);
    for (const std::string& head : outer) EXPECT_EQ(RequestLine(head), "CONNECT 127.0.0.1:4443 HTTP/1.0");
    auto inner = proxy.Inner();
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(RequestLine(inner[0]), "GET /a HTTP/1.1");
    EXPECT_EQ(RequestLine(inner[1]), "GET /b HTTP/1.1");
    for (const std::string& head : inner) {
      EXPECT_TRUE(Has(head, "\r\nConnection: Keep-Alive\r\n")) << head;
      EXPECT_FALSE(Has(head, "Proxy-")) << head;
    }
  }
}

// Proxy credentials go to the proxy alone; the user's go to the origin alone.
TEST(Tunnel, EachSidesCredentialsStayWithIt) {
  {
    // Preemptive on both sides: the CONNECT carries the proxy's, the request inside the user's.
    TTunnelProxy proxy({Ok("in")});
    TclHttp http;
    ThroughTunnelProxy(http, proxy.Port());
    SetProxyUser(http);
    http.ProxySettings().SetAuthorizationType(atBasic);
    http.SetUserName(u"user");
    http.SetPassword(u"pass");
    http.SetAuthorizationType(atBasic);
    http.Get(u"https://127.0.0.1:4443/x", nullptr);
    http.Close();
    auto outer = proxy.Outer();
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_TRUE(Has(outer[0], "\r\nProxy-Authorization: Basic cHU6cHA=\r\n")) << outer[0];
    EXPECT_FALSE(Has(outer[0], "\r\nAuthorization:")) << outer[0];
    auto inner = proxy.Inner();
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_TRUE(Has(inner[0], "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n")) << inner[0];
    EXPECT_FALSE(Has(inner[0], "Proxy-Authorization")) << inner[0];
  }
  {
    // A 407 from the origin through the tunnel is no cue for the proxy's password.
    TTunnelProxy proxy({ProxyChallenge});
    TclHttp http;
    ThroughTunnelProxy(http, proxy.Port());
    SetProxyUser(http);
    TOutcome r = Attempt([&] { http.Get(u"https://127.0.0.1:4443/x", nullptr); });
    http.Close();
    EXPECT_EQ(r.ClassName, "EclHttpError");
    EXPECT_EQ(r.Code, 407);
    EXPECT_EQ(r.Message, "The origin server asked for proxy credentials (407); they go only to the proxy");
    EXPECT_EQ(proxy.Inner().size(), 1u);
  }
  {
    // Without a proxy a 407 is the origin's too.
    THttpTestServer server({{ProxyChallenge}});
    TclHttp http;
    Quick(http);
    SetProxyUser(http);
    TOutcome r = Attempt([&] { http.Get(W(server.Url()), nullptr); });
    http.Close();
    EXPECT_EQ(r.Code, 407);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// The connection stays open or closes by the fields of whoever answered: inside a tunnel the
// origin's Connection; from the proxy itself, Proxy-Connection or Connection.
TEST(Tunnel, KeepAliveReadsTheFieldsOfWhoAnswered) {
  struct TCase {
    const char* Name;
    bool Tunnel;
    std::string Reply;
    bool StaysOpen;
  } cases[] = {
      {"origin: Connection close", true, Ok("x", "Connection: close\r\n"), false},
      {"origin: Proxy-Connection close", true, Ok("x", "Proxy-Connection: close\r\n"), true},
      {"origin: nothing", true, Ok("x"), true},
      {"proxy: Connection close", false, Ok("x", "Connection: close\r\n"), false},
      {"proxy: Proxy-Connection close", false, Ok("x", "Proxy-Connection: close\r\n"), false},
      {"proxy: nothing", false, Ok("x"), true},
      {"proxy 1.0: Connection keep-alive", false, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       true},
      {"proxy 1.0: Proxy-Connection keep-alive", false,
       "HTTP/1.0 200 OK\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", true},
      {"proxy 1.0: nothing", false, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TclHttp http;
    if (c.Tunnel) {
      TTunnelProxy proxy({c.Reply});
      ThroughTunnelProxy(http, proxy.Port());
      http.Get(u"https://127.0.0.1:4443/x", nullptr);
      EXPECT_EQ(http.Active(), c.StaysOpen);
      http.Close();
    } else {
      THttpTestServer proxy({{c.Reply}});
      ThroughTunnelProxy(http, proxy.Port());
      http.Get(u"http://origin.invalid/x", nullptr);
      EXPECT_EQ(http.Active(), c.StaysOpen);
      http.Close();
    }
  }
}

// NTLM and Negotiate answer the server's token on the connection that brought it. When the 401
// with the token closes that connection, the handshake starts again from its first message on a
// new one, once; a server that closes again ends the request with a clear error.
TEST(Credentials, NtlmHandshakeStartsAgainWhenItsChallengeClosesTheConnection) {
  using namespace platform::sspi;
  const NtlmBytes challenge =
      BuildNtlmChallenge(NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM, {1, 2, 3, 4, 5, 6, 7, 8}, Utf16LE(u"SRV"),
                         BuildAvPairs({{MsvAvNbDomainName, Utf16LE(u"SRV")}, {MsvAvNbComputerName, Utf16LE(u"SRV")}}));
  // Which message of the handshake a request carries: none, 1 (negotiate) or 3 (authenticate).
  auto leg = [](const std::string& ARequest) -> std::string {
    size_t p = ARequest.find("\r\nAuthorization: ");
    if (p == std::string::npos) return "none";
    size_t value = ARequest.find(' ', p + 17) + 1;
    rtl::Bytes token = TclEncoder::DecodeBase64(W(ARequest.substr(value, ARequest.find("\r\n", value) - value)));
    if (token.size() > 8 && std::string(token.begin(), token.begin() + 8) == std::string("NTLMSSP\0", 8))
      return std::to_string(token[8]);
    if (!token.empty() && token[0] == 0x60) return "1";  // SPNEGO's initial token
    if (!token.empty() && token[0] == 0xA1) return "3";  // SPNEGO's answer
    return "?";
  };
  for (const std::string scheme : {"NTLM", "Negotiate"}) {
    NtlmBytes token = challenge;
    if (scheme == "Negotiate") {
      SpnegoResp resp;
      resp.NegState = SpnegoNegState::AcceptIncomplete;
      resp.SupportedMech = kNtlmMechOid;
      resp.ResponseToken = challenge;
      token = BuildSpnegoResp(resp);
    }
    const std::string second = scheme + " " + Str(TclEncoder::EncodeBase64(token.data(), token.size()));
    struct TCase {
      const char* Name;
      std::vector<TConnectionScript> Scripts;
      std::string Legs, Outcome;
    } cases[] = {
        {"closes once",
         {{Unauthorized(scheme)},
          {Unauthorized(second, "Connection: close\r\n")},
          {Unauthorized(second), Ok("granted")}},
         "none 1 1 3",
         "none"},
        {"closes without saying so",
         {{Unauthorized(scheme)}, {Unauthorized(second)}, {Unauthorized(second), Ok("granted")}},
         "none 1 1 3",
         "none"},
        {"closes every time",
         {{Unauthorized(scheme)},
          {Unauthorized(second, "Connection: close\r\n")},
          {Unauthorized(second, "Connection: close\r\n")}},
         "none 1 1",
         "EclHttpError 401 The server closed the connection during the " + scheme + " handshake"},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(scheme + ", " + c.Name);
      THttpTestServer server(c.Scripts);
      TclHttp http;
      Quick(http);
      http.SetUserName(u"DOM\\user");
      http.SetPassword(u"secret");
      rtl::TMemoryStream body;
      TOutcome r = Attempt([&] { http.Get(W(server.Url()), &body); });
      http.Close();
      EXPECT_EQ(r.ClassName == "none" ? "none" : r.ClassName + " " + std::to_string(r.Code) + " " + r.Message,
                c.Outcome);
      std::string legs;
      for (const std::string& request : server.Requests()) legs += (legs.empty() ? "" : " ") + leg(request);
      EXPECT_EQ(legs, c.Legs);
      if (c.Outcome == "none") {
        EXPECT_EQ(Contents(body), "granted");
      }
    }
  }
}
