// zel_docs_regenerate DOC...: makes every output example of each DOC (the blocks marked
// <!-- output of: COMMAND ... -->) anew from a real run of its command against the build tree's
// tools, in a private folder with the demo material, and writes the DOC back when an example
// changed. Run by `cmake --build build --target regenerate_doc_examples` on the docs in the
// source tree. Exit status: 0 done, 1 a command did not exit as its marker says or gave nothing
// to show (the doc is left as it was), 2 usage or a file that cannot be read or written.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "doc_examples.h"
#include "doc_folder.h"
#include "example_output.h"

int main(int argc, char** argv) {
  using namespace zel_docs;
  if (argc < 2) {
    std::fputs("usage: zel_docs_regenerate DOC...\n", stderr);
    return 2;
  }
  try {
    const DocFolder folder(ZEL_TOOLS_DIR);
    int status = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string path = argv[i];
      std::string markdown = read_text_file(path);
      if (markdown.empty()) {
        std::fprintf(stderr, "%s: cannot be read, or empty\n", path.c_str());
        return 2;
      }
      bool doc_ok = true;
      const std::string before = markdown;
      // From the last to the first, so that a block's new length leaves the lines of those above.
      auto examples = output_examples(markdown);
      for (auto example = examples.rbegin(); example != examples.rend(); ++example) {
        const ExampleRun run = run_example(folder, example->marker, example->block.language);
        const std::string where = path + ":" + std::to_string(example->block.marker_line);
        if (run.status != example->marker.exit || !run.problem.empty()) {
          std::fprintf(stderr, "%s: %s exited %d (the marker says %d) %s\n%s", where.c_str(),
                       example->marker.command.c_str(), run.status.value_or(-1), example->marker.exit,
                       run.problem.c_str(), run.err.c_str());
          doc_ok = false;
          continue;
        }
        markdown = with_block_lines(markdown, example->block, run.lines);
      }
      if (!doc_ok) {
        status = 1;
      } else if (markdown != before) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << markdown;
        if (!out.flush()) {
          std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
          return 2;
        }
        std::printf("%s: %zu examples made anew\n", path.c_str(), examples.size());
      } else {
        std::printf("%s: unchanged\n", path.c_str());
      }
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zel_docs_regenerate: %s\n", error.what());
    return 2;
  }
}
