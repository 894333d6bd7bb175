#!/usr/bin/python3
"""The script modules in the running daemon: bit, regex, md5, a number list written here,
and the line-interface check on the device that DORVEL_VEXA_DEVICE names."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  out("bit " .. string.format("%.0f %.0f", bit.rshift(-8, 1), bit.band(-1, 255)))
  out("regex " .. regex.replace("([a-z]+)=([0-9]+)", "width=640", "\\\\2x\\\\1"))
  out("md5 " .. md5.sumhexa("abc"))
  out("blwl " .. table.concat({blwl.isInNumberList(LIST, "123")}, " ") .. " / "
      .. table.concat({blwl.isInNumberList(LIST, 12)}, " "))
  out("vexa " .. tostring(vexa.checkWriteable("ISDN1")))
  out("ccapi " .. type(ccapi) .. " " .. tostring(next(ccapi)))
  return 0
end
"""


def record(char, child, sibling):
    return char.encode() + child.to_bytes(4, "big", signed=True) + sibling.to_bytes(4, "big", signed=True)


class ScriptModules(unittest.TestCase):
    def run_init(self, device):
        with Dorvel({}) as d:
            number_list = os.path.join(d.tmp, "list.bin")
            with open(number_list, "wb") as f:
                f.write(record("1", 9, -1) + record("2", 18, -1) + record("3", -2, 27)
                        + record("4", 36, -1) + record("5", -2, -1))
            d.write_script("Init.lua", INIT.replace("LIST", '"%s"' % number_list))
            if device == "file":
                device = os.path.join(d.tmp, "not-a-device")
                open(device, "w").close()
            d.env["DORVEL_VEXA_DEVICE"] = os.path.join(d.tmp, device)
            d.start()
            d.wait_out("ccapi table nil")
            with open(d.stdout, errors="replace") as f:
                return d.out_lines(), f.read()

    def test_modules_and_a_missing_device(self):
        lines, stdout = self.run_init("no-vexa")
        self.assertEqual(lines, ["bit -4 255", "regex 640xwidth", "md5 900150983cd24fb0d6963f7d28e17f72",
                                 "blwl 1 found / -1 found but short", "vexa false", "ccapi table nil"])
        self.assertNotIn("=====", stdout)

    def test_a_file_that_is_no_device_refuses_the_line_interface(self):
        lines, stdout = self.run_init("file")
        self.assertIn("vexa false", lines)
        self.assertIn("============================= ioctl set_lineif_src 'ISDN1' (Inappropriate ioctl for device)\n",
                      stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
