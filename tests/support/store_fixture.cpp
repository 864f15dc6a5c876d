#include "support/store_fixture.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace test_support {

const std::filesystem::path& MediaRoot() {
  // Made on first use and removed when the process ends, after everything
  // made later (the store's directory of part files among them) has gone.
  static const TempDir dir;
  static const bool entered = [] {
    std::filesystem::current_path(dir.path());
    return true;
  }();
  (void)entered;
  return dir.path();
}

void StoreFixture::SetUp() {
  // Each test's catalogue numbers its products from 1 again: the files of
  // an earlier test in this process would stand in their way.
  ClearMedia();
  auto found = FindTestDb();
  ASSERT_TRUE(found) << kNoTestDbMessage;
  scratch_ = std::make_unique<ScratchDb>(*found);
  platform::Error err;
  std::tie(db_, err) =
      platform::orm::Open(scratch_->Description(), platform::orm::Config());
  ASSERT_FALSE(err) << err.ToString();
}

beans::ProductBean StoreFixture::Goods(const std::string& id) {
  shop_.Picture(id + "/a.jpg", "main of " + id)
      .Picture(id + "/b.jpg", "more of " + id);
  beans::ProductBean bean;
  bean.Source = id;
  bean.Name = "Goods " + id;
  bean.Barcode = "B" + id;
  bean.Thumb = id + "/a.jpg";
  bean.ImageList = {id + "/b.jpg"};
  return bean;
}

std::vector<std::string> StoreFixture::MediaEntries() {
  std::vector<std::string> found;
  const auto base = MediaRoot() / "media/images/goods_library";
  std::error_code ec;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(base, ec)) {
    const std::string rel = e.path().lexically_relative(base).string();
    if (!rel.starts_with(".parts-") || rel.find('/') != std::string::npos) {
      found.push_back(rel);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

int StoreFixture::Count(const std::string& table) const {
  return std::stoi(scratch_->Value("SELECT COUNT(*) FROM " + table));
}

void StoreFixture::ClearMedia() {
  std::filesystem::remove_all(MediaRoot() / "media");
}

}  // namespace test_support
