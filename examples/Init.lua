-- Init.lua: Dorvel's first script. At start-up Dorvel sends "init" from "dorvel:0" to "Init:0";
-- this script answers by asking the launcher ("launch:0") to start Tarvik, the media engine, on
-- behalf of the fax job "Fax:1" (Fax.lua). The launcher sends its answers and every line that
-- Tarvik writes on its standard output to the message's "from", so Fax:1 is created by the
-- launcher's first answer and drives Tarvik from then on.
--
-- Settings come from the environment (scripts/demo sets them):
--   DEMO_TARVIK   the Tarvik program (default "Tarvik", searched along PATH)
--   DEMO_OUT      the folder for the fax's files and Tarvik's log (default: the working folder)

-- The launcher splits its command into words as a shell would (without running commands):
-- quoting a text keeps it one word, whatever it holds.
local function quoted(text)
  return "'" .. (string.gsub(text, "'", "'\\''")) .. "'"
end

function init(m)
  return 0
end

function run(m)
  local tarvik = os.getenv("DEMO_TARVIK") or "Tarvik"
  local out = os.getenv("DEMO_OUT") or "."
  -- "irun LABEL PROGRAM ARGUMENTS": the child's output lines come back as messages, its
  -- standard error is dropped; so a shell starts Tarvik with its log going to a file. "exec"
  -- keeps the process id that the launcher reports, which is then Tarvik's own.
  local command = 'exec "$0" stdio 0 DEMO 2>"$1"'
  dv.msgTx{from = "Fax:1", to = "launch:0",
           data = "irun tarvik /bin/sh -c " .. quoted(command) .. " " .. quoted(tarvik) .. " " ..
                  quoted(out .. "/tarvik.log")}
  return 1  -- done: the instance ends and Dorvel keeps its state for a later use
end
