// Certificate verification against an HTTPS fake-api with a self-signed certificate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/fake_api_helper.h"
#include "net/http_client.h"
#include "net/net_setup.h"

namespace kx::net {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir_->File("key.pem") +
                      " -out " + dir_->File("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  HttpResult Get(const Transport& t) {
    HttpClient c;
    c.Timeout = std::chrono::seconds(20);
    c.transport = std::make_shared<Transport>(t);
    HttpRequest r;
    r.URL = api_.BaseURL() + "/tls";
    return c.Do(r);
  }

  static testutil::TempDir* dir_;
  testutil::FakeApi api_{{"--tls-cert", dir_->File("cert.pem"), "--tls-key", dir_->File("key.pem")},
                         true};
};
testutil::TempDir* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, VerificationFailsByDefault) {
  auto r = Get(Transport{});
  ASSERT_FALSE(r.Err.ok());
  EXPECT_NE(r.Err.Message().find("certificate"), std::string::npos) << r.Err.Message();
}

TEST_F(TlsTest, SucceedsWithThatCA) {
  Transport t;
  t.ca_file = dir_->File("cert.pem");
  auto r = Get(t);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Message();
  EXPECT_EQ(r.Response->StatusCode, 200);
}

TEST_F(TlsTest, SucceedsWithSkipCerts) {
  auto t = BuildTransport({"", false, true});
  ASSERT_TRUE(t.ok());
  auto r = Get(*t);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Message();
}

TEST_F(TlsTest, EmbeddedRootsDoNotTrustIt) {
  auto t = BuildTransport({"", true, false});
  ASSERT_TRUE(t.ok());
  auto r = Get(*t);
  EXPECT_FALSE(r.Err.ok());
}

}  // namespace
}  // namespace kx::net
