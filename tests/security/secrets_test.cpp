// The session cookie, the database password and the connection description
// never reach the console, on the good path or a failing one; a back office
// whose certificate is not trusted never sees the cookie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/http_client.hpp"
#include "support/import_fixture.hpp"

namespace {

using test_support::BackOffice;
using test_support::HttpReply;
using test_support::Service;
using test_support::ServiceOptions;
using ::testing::HasSubstr;
using ::testing::Not;

// Values nothing else in the output could hold by chance; the test
// account's password, made at random by scripts/dev-db, is another.
constexpr char kCookieSecret[] = "Qz7sEcReTcOoKiE4711";
constexpr char kWrongPassword[] = "Pw-Zx9-wRoNg-4242";

std::string Cookie() {
  return std::string("PHPSESSID=") + kCookieSecret +
         "; shopId=355; warehose_id=0; storeId=; is_expired=1";
}

// Makes Service write `password` into config/config.toml while it lives.
class PasswordOverride {
 public:
  explicit PasswordOverride(const std::string& password) {
    const char* old = std::getenv(kName);
    if (old) saved_ = old;
    ::setenv(kName, password.c_str(), 1);
  }
  ~PasswordOverride() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr char kName[] = "CATALOG_TEST_DB_PASSWORD";
  std::optional<std::string> saved_;
};

class SecretsTest : public test_support::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    if (HasFatalFailure()) return;
    password_ = db_->server().password;
    user_ = db_->server().user;
    ASSERT_GE(password_.size(), 8u) << "too short to search for";
    shop_.Page(121, {{.id = "1",
                      .title = "One",
                      .sub_title = "k",
                      .thumb = "a.jpg",
                      .thumbs = {"b.jpg"}}});
  }
  // Starts the service with `password` for the test account, talking to
  // `shop_host` with `ca_file` as its CA bundle.
  void Start(const std::string& password, const std::string& shop_host,
             const std::string& ca_file) {
    PasswordOverride account(password);
    ServiceOptions o = Options(Cookie());
    o.env["SHOP_HOST"] = shop_host;
    o.env["SHOP_CA_FILE"] = ca_file;
    service_ = std::make_unique<Service>(o);
  }

  void StartAndServe(const std::string& shop_host, const std::string& ca_file) {
    Start(password_, shop_host, ca_file);
    ASSERT_TRUE(service_->WaitUntilServing(port_)) << service_->Stderr();
  }

  // Runs one import; returns its reply body once the summary line is out.
  std::string Import() {
    if (::testing::Test::HasFatalFailure()) return "(not started)";
    HttpReply reply = service_->Import(port_);
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }

  // Fails the test when anything the service printed holds a secret.
  void ExpectNoSecretPrinted() const {
    for (const std::string& out : {service_->Stdout(), service_->Stderr()}) {
      EXPECT_THAT(out, Not(HasSubstr(kCookieSecret)));
      EXPECT_THAT(out, Not(HasSubstr(password_)));
      EXPECT_THAT(out, Not(HasSubstr(kWrongPassword)));
      // Nor the account in the "user:password@tcp(host:port)/..." form that
      // connection descriptions are often written in.
      EXPECT_THAT(out, Not(HasSubstr("@tcp(")));
      EXPECT_THAT(out, Not(HasSubstr(user_ + ":")));
    }
  }

  std::string user_;
  std::string password_;
};

TEST_F(SecretsTest, AWholeImportPrintsNoSecret) {
  StartAndServe(office_.host(), office_.ca_file().string());
  EXPECT_EQ(Import(), "1");
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), "2");
  // The cookie did go out, on the interface requests only.
  int with_cookie = 0;
  for (const auto& r : office_.Requests()) {
    if (r.Header("Cookie") == Cookie()) ++with_cookie;
  }
  EXPECT_EQ(with_cookie, 68);  // 67 list pages and one detail
  ExpectNoSecretPrinted();
}

TEST_F(SecretsTest, AWrongDatabasePasswordEndsStartUpWithoutPrintingIt) {
  Start(kWrongPassword, office_.host(), office_.ca_file().string());
  std::optional<int> status = service_->WaitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  // It does say why.
  EXPECT_THAT(service_->Stderr() + service_->Stdout(),
              HasSubstr("Access denied"));
  ExpectNoSecretPrinted();
}

TEST_F(SecretsTest, AnUnreachableBackOfficePrintsNoSecret) {
  // A port nothing listens on.
  StartAndServe("127.0.0.1:" + std::to_string(test_support::FreePort()),
                office_.ca_file().string());
  EXPECT_EQ(Import(), "0");
  EXPECT_THAT(service_->Stderr(), HasSubstr("详情页请求失败: "));
  ExpectNoSecretPrinted();
}

TEST_F(SecretsTest, AnUntrustedCertificateFailsTheVisitAndSendsNoCookie) {
  // The CA of another fixture, which never signed this one's certificate.
  BackOffice stranger;
  StartAndServe(office_.host(), stranger.ca_file().string());
  EXPECT_EQ(Import(), "0");
  EXPECT_THAT(service_->Stderr(), HasSubstr("详情页请求失败: "));
  EXPECT_THAT(service_->Stderr(), HasSubstr("SSL certificate problem"));
  EXPECT_GT(office_.Connections(), 0);  // the visit was tried
  for (const auto& r : office_.Requests()) {
    EXPECT_EQ(r.Header("Cookie"), "") << r.target;
  }
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product"), "0");
  ExpectNoSecretPrinted();
}

}  // namespace
