#!/usr/bin/env python3
"""scripts/check-layering on small trees: what a file reaches through other headers counts, the
first matching rule applies, and the README's table must be the rules'."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts" / "check-layering"
TABLE = subprocess.run([sys.executable, str(SCRIPT), "--table"], capture_output=True, text=True, check=True).stdout
README = "# Tree\n\n## Layout\n\n" + TABLE + "\nMore.\n"

# (name, files of the tree, exit status, texts the report holds); README.md is added unless given.
CASES = [
    ("a worker reaches its job, the log handle and the runtime through them",
     {"faxdoc/t4_rx.cpp": '#include "faxdoc/t4_rx.h"\n',
      "faxdoc/t4_rx.h": '#include <cstdint>\n#include "engine/tk_job.h"\n',
      "engine/tk_job.h": '#include "engine/tk_log.h"\n',
      "engine/tk_log.h": '#include "engine/tk_types.h"\n',
      "engine/tk_types.h": '#include "runtime/json.h"\n',
      "runtime/json.h": ""},
     0, []),
    ("a public header that hands on more of the engine",
     {"faxdoc/t4_rx.cpp": '// the worker\n#include "faxdoc/t4_rx.h"\n',
      "faxdoc/t4_rx.h": '#include "engine/tk_log.h"\n',
      "engine/tk_log.h": '#include "engine/tk_layer.h"\n',
      "engine/tk_layer.h": '#include "engine/descriptor.h"\n',
      "engine/descriptor.h": ""},
     1, ['faxdoc/t4_rx.cpp:2: reaches "engine/tk_layer.h" through faxdoc/t4_rx.h -> engine/tk_log.h;',
         'faxdoc/t4_rx.cpp:2: reaches "engine/descriptor.h" through faxdoc/t4_rx.h -> engine/tk_log.h -> '
         'engine/tk_layer.h;',
         'faxdoc/t4_rx.h:1: reaches "engine/tk_layer.h" through engine/tk_log.h;']),
    ("fax documents reach the engine through a worker's header",
     {"faxdoc/bff.cpp": '#include "faxdoc/t434_workers.h"\n',
      "faxdoc/t434_workers.h": '#include "engine/tk_job.h"\n',
      "engine/tk_job.h": ""},
     1, ['faxdoc/bff.cpp:1: reaches "engine/tk_job.h" through faxdoc/t434_workers.h; faxdoc/ may include only '
         'faxdoc, runtime']),
    ("a header named without its folder is followed beside the file",
     {"modem/hdlc.cpp": '#include "sigbuf.h"\n',
      "modem/sigbuf.h": '#include "engine/tk_types.h"\n',
      "engine/tk_types.h": ""},
     1, ['modem/hdlc.cpp:1: reaches "engine/tk_types.h" through modem/sigbuf.h;']),
    ("the modem driver's rule comes before the signal processing's",
     {"modem/mdm_rx.cpp": '#include "media/g711_driver.h"\n#include "g711/g711.h"\n',
      "modem/tones.cpp": '#include "g711/g711.h"\n',
      "media/g711_driver.h": "",
      "g711/g711.h": ""},
     1, ['modem/tones.cpp:1: reaches "g711/g711.h"; modem/ may include only modem']),
    ("a direct include against the direction",
     {"media/transcoder.cpp": '#include "modem/hdm_rx.h"\n', "modem/hdm_rx.h": ""},
     1, ['media/transcoder.cpp:1: reaches "modem/hdm_rx.h";']),
    ("includes in a circle, system and generated headers",
     {"t30/a.h": '#include "t30/b.h"\n#include <uv.h>\n#include "BINARY-DATA-Message.h"\n',
      "t30/b.h": '#include "t30/a.h"\n'},
     0, []),
    ("a README whose table is not the rules'",
     {"runtime/list.h": "", "README.md": README.replace("| `daemon/` |", "| `daemon/*` |")},
     1, ["README.md: the layout section's table is not the rules"]),
    ("no README",
     {"runtime/list.h": "", "README.md": None},
     1, ["README.md: the layout section's table is not the rules"]),
]


class CheckLayering(unittest.TestCase):
    def test_cases(self):
        for name, files, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree = {"README.md": README, **files}
                for relative, text in tree.items():
                    if text is None:
                        continue
                    path = pathlib.Path(root, relative)
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                run = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, status, run.stderr)
                for text in texts:
                    self.assertIn(text, run.stderr)


if __name__ == "__main__":
    unittest.main()
