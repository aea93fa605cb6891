#include "fs_secure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "error.hpp"
#include "test_support.hpp"

namespace quillon {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(CreateOwnerOnlyFile, CreatesEmptyFileWithMode0600WhateverTheUmask) {
  test::TempDir dir;
  // The umask can only take bits away; a permissive one must not widen the mode and a
  // strict one must not narrow it below read-write for the owner.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    auto path = dir / ("f" + std::to_string(mask));
    mode_t old = ::umask(mask);
    bool created = create_owner_only_file(path);
    ::umask(old);
    EXPECT_TRUE(created);
    EXPECT_EQ(mode_of(path), 0600u) << "umask " << mask;
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
}

TEST(CreateOwnerOnlyFile, LeavesAnExistingFileAlone) {
  test::TempDir dir;
  auto path = dir / "existing";
  test::write_file(path, "keep me");
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(create_owner_only_file(path));
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(test::read_file(path), "keep me");
}

TEST(CreateOwnerOnlyFile, MissingDirectoryIsAnErrorNamingThePath) {
  test::TempDir dir;
  auto path = dir / "no-such-dir" / "file";
  try {
    create_owner_only_file(path);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "create " + path.string());
    EXPECT_NE(e.render().find("(os error 2)"), std::string::npos) << e.render();
  }
}

}  // namespace
}  // namespace quillon
