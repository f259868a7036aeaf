#include "plus/compare/diff_command.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "export/csv.hpp"
#include "plus/compare/comparison.hpp"
#include "plus/compare/fixture.hpp"
#include "plus/compare/views.hpp"
#include "support/memory_file.hpp"

namespace km::plus::compare {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::fixturePath;
using testing::readText;

class DiffCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("km-diff-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by a killed run with the same process id would otherwise add names to files(),
    // which the tests compare exactly.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the command with its output and error output caught in memory.
  int run(std::vector<std::string> args) {
    test_support::MemoryFile out, err;
    int code = runDiff(base::Context::background(), args, out.f, err.f);
    out_ = out.text();
    err_ = err.text();
    return code;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Files in the folder, so that a temporary file left behind shows.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // directory_iterator gives names in no fixed order, so they are sorted to compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string out_, err_;
};

const std::string kBefore = fixturePath("before.json");
const std::string kAfter = fixturePath("after.json");

TEST_F(DiffCommand, CsvIsTheChangesViewsOwnExport) {
  ASSERT_EQ(run({kBefore, kAfter, "-o", path("changes.csv")}), 0) << err_;
  Comparison c = compareScans(fixture("before.json"), fixture("after.json"));
  std::string want;
  ASSERT_TRUE(exporter::CSV(exporter::stringSink(want), changesView(c)));
  EXPECT_EQ(readText(path("changes.csv")), want);
  EXPECT_EQ(want,
            "\xEF\xBB\xBF"
            "Kind,Name,Change,Field,Before,After\n"
            "VM,ci01,changed,Name,build01,ci01\n"
            "VM,big01,changed,vCPU,2,4\n"
            "VM,big01,changed,Memory,4 GiB,8 GiB\n"
            "VM,new01,added,\u2014,\u2014,\u2014\n"
            "VM,db01,removed,\u2014,\u2014,\u2014\n"
            "Host,esx01.lab,changed,Version,7.0.3,8.0.2\n"
            "Host,esx01.lab,changed,Build,20036589,22380479\n"
            "Datastore,ds01,changed,Capacity,1 TiB,2 TiB\n");
  EXPECT_EQ(err_,
            "1 added, 1 removed, 4 changed; 0 new findings, 1 resolved; wrote " + path("changes.csv") + "\n");
  EXPECT_EQ(files(), std::vector<std::string>{"changes.csv"});
}

TEST_F(DiffCommand, JsonForm) {
  // Also covers the other spellings: the flag before the file names, its value joined with "=",
  // and an extension in capitals.
  ASSERT_EQ(run({"-o=" + path("d.JSON"), kBefore, kAfter}), 0) << err_;
  // An added or removed VM has empty strings here where the CSV shows dashes, so a program reading
  // the JSON need not know the dash.
  EXPECT_EQ(
      readText(path("d.JSON")),
      R"({"changes":[)"
      R"({"kind":"VM","name":"ci01","change":"changed","field":"Name","before":"build01","after":"ci01"},)"
      R"({"kind":"VM","name":"big01","change":"changed","field":"vCPU","before":"2","after":"4"},)"
      R"({"kind":"VM","name":"big01","change":"changed","field":"Memory","before":"4 GiB","after":"8 GiB"},)"
      R"({"kind":"VM","name":"new01","change":"added","field":"","before":"","after":""},)"
      R"({"kind":"VM","name":"db01","change":"removed","field":"","before":"","after":""},)"
      R"({"kind":"Host","name":"esx01.lab","change":"changed","field":"Version","before":"7.0.3","after":"8.0.2"},)"
      R"({"kind":"Host","name":"esx01.lab","change":"changed","field":"Build","before":"20036589","after":"22380479"},)"
      R"({"kind":"Datastore","name":"ds01","change":"changed","field":"Capacity","before":"1 TiB","after":"2 TiB"}],)"
      R"("findings":[{"change":"resolved","severity":"Critical",)"
      R"("title":"Runs ESXi 7.0.3, which is out of general support","object":"esx01.lab"}]})"
      "\n");
}

TEST_F(DiffCommand, WorkbookHasASheetForEachView) {
  ASSERT_EQ(run({kBefore, kAfter, "-o", path("d.xlsx")}), 0) << err_;
  // Read back by an independent reader.
  {
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before Python starts. It prints the sheet names, then the number of rows in each of the
    // two sheets.
    std::ofstream(path("count.py"))
        << "import zipfile,sys\n"
           "z=zipfile.ZipFile(sys.argv[1])\n"
           "import re\n"
           "print(re.findall(r'<sheet name=\"([^\"]+)\"', z.read('xl/workbook.xml').decode()))\n"
           "for n in (1,2): print(z.read('xl/worksheets/sheet%d.xml'%n).decode().count('<row '))\n";
  }
  std::string cmd = "python3 " + path("count.py") + " " + path("d.xlsx") + " > " + path("rows.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Header + 8 changes; header + 1 finding.
  EXPECT_EQ(readText(path("rows.txt")), "['Changes', 'Findings changes']\n9\n2\n");
}

// Scans of two different vCenters: the summary says so. The same vCenter
// reached under another name is the same.
TEST_F(DiffCommand, TwoDifferentVCentersAreNamedInTheSummary) {
  std::string after = readText(kAfter);
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  const std::string instance = "0b6d1c5e-1111-4c6a-9a11-5f0c3d9e7a01";
  std::ofstream(path("vc2.json")) << replaced(replaced(after, "\"vc.lab\"", "\"vc2.lab\""), instance,
                                              "0b6d1c5e-2222-4c6a-9a11-5f0c3d9e7a02");
  std::ofstream(path("renamed.json")) << replaced(after, "\"vc.lab\"", "\"10.0.0.5\"");
  ASSERT_EQ(run({kBefore, path("vc2.json"), "-o", path("d.json")}), 0) << err_;
  EXPECT_TRUE(err_.ends_with("; wrote " + path("d.json") + "; note: " + kBefore + " is of vc.lab, " +
                             path("vc2.json") + " of vc2.lab\n"))
      << err_;
  ASSERT_EQ(run({kBefore, path("renamed.json"), "-o", path("e.json")}), 0) << err_;
  EXPECT_EQ(err_.find("note:"), std::string::npos) << err_;
}

TEST_F(DiffCommand, ReadsCompressedScans) {
  std::string text = readText(kBefore);
  gzFile gz = gzopen(path("before.json.gz").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  // Closing writes out the buffered data and the gzip trailer; before this the file is not a
  // complete gzip stream.
  gzclose(gz);
  // The same scan, once compressed and once plain, so any difference reported would come from the
  // reading.
  ASSERT_EQ(run({path("before.json.gz"), kBefore, "-o", path("same.json")}), 0) << err_;
  EXPECT_EQ(readText(path("same.json")), "{\"changes\":[],\"findings\":[]}\n");
}

TEST_F(DiffCommand, UsageErrorsAndFailures) {
  const std::string out = path("out.csv");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  };
  const std::string help = " (see kestrelmark-plus diff -help)";
  const Case cases[] = {
      {{kBefore, "-o", out}, 2, "kestrelmark-plus: name exactly two scan files, OLD and NEW (got 1)" + help},
      {{kBefore, kAfter, kAfter, "-o", out},
       2,
       "kestrelmark-plus: name exactly two scan files, OLD and NEW (got 3)" + help},
      {{kBefore, kAfter}, 2, "kestrelmark-plus: -o is required: where to write" + help},
      {{kBefore, kAfter, "-o"}, 2, "kestrelmark-plus: flag needs an argument: -o" + help},
      {{kBefore, kAfter, "-x", "-o", out}, 2, "kestrelmark-plus: flag provided but not defined: -x" + help},
      {{kBefore, kAfter, "-o", path("out.txt")},
       2,
       "kestrelmark-plus: -o " + path("out.txt") + ": give a name ending in .csv, .json or .xlsx" + help},
      {{path("missing.json"), kAfter, "-o", out},
       1,
       "kestrelmark-plus: open " + path("missing.json") + ": no such file or directory"},
      {{kBefore, path("bad.json"), "-o", out}, 1, "kestrelmark-plus: " + path("bad.json") + ": "},
      {{kBefore, kAfter, "-o", path("no/such/folder.csv")},
       1,
       "kestrelmark-plus: cannot write " + path("no/such/folder.csv") + ": the folder " + path("no/such") +
           " does not exist\n"},
      {{kBefore, path("bad.json"), "-o", path("taken.csv")},
       1,
       "kestrelmark-plus: " + path("taken.csv") + " is a folder: name the file to write\n"},
  };
  { std::ofstream(path("bad.json")) << "{\"schemaVersion\":1,\"vms\":[{"; }
  fs::create_directory(path("taken.csv"));
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.firstLine;
    std::string err = err_;
    EXPECT_EQ(err.substr(0, c.firstLine.size()), c.firstLine);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(out)) << c.firstLine;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"bad.json", "taken.csv"}));
}

TEST_F(DiffCommand, HelpAndAFailedRunKeepsTheOldFile) {
  EXPECT_EQ(run({"-help"}), 0);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(out_.rfind("Usage: kestrelmark-plus diff OLD NEW -o OUT\n", 0), 0u) << out_;
  EXPECT_EQ(err_, "");

  { std::ofstream(path("keep.csv")) << "earlier"; }
  // The second scan cannot be read, so the run fails with the output name already taken by an
  // older file, which must keep its contents.
  EXPECT_EQ(run({kBefore, path("missing.json"), "-o", path("keep.csv")}), 1);
  EXPECT_EQ(readText(path("keep.csv")), "earlier");
  EXPECT_EQ(files(), std::vector<std::string>{"keep.csv"});
}

}  // namespace
}  // namespace km::plus::compare
