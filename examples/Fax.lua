-- Fax.lua: one fax job, "Fax:1". Tarvik sends a fax to itself: two G.711 RTP channels on
-- 127.0.0.1 send to each other, a receive job runs on one and a send job on the other. Every
-- status is printed as it arrives; when both jobs have ended (or the time is up, or Tarvik has
-- gone) Tarvik is asked to exit and the result goes into the file "result" of the output folder:
-- "ok", or "failed: " and the reason.
--
-- Messages that reach this instance:
--   from "launch:0"    the launcher: "100 PID (process created) tarvik" and, at Tarvik's end,
--                      "101 PID FLAG (has died) tarvik" (FLAG 0 when it exited with status 0)
--   from "launch:PID"  one line of Tarvik's standard output: a JSON object (docs/control-protocol.md)
--   from "timer"       "timeout": the job took too long; "timeout other job": one job failed and
--                      the other has not ended; "timeout exit": Tarvik did not exit
--
-- Settings from the environment: DEMO_OUT (the folder that holds "pages.bff" and receives
-- "received.bff", "received.pdf" and "result"), DEMO_TIMEOUT (seconds, default 180).
--
-- "pages.bff" may hold any number of pages (make it with Tarvik-pages): the script counts them,
-- numbers the header lines with that count and expects the receiver to confirm as many.

local cjson = require "cjson"  -- Debian's lua-cjson

-- What each fax status means, for the person watching.
local MEANING = {
  ["100 IDLE"] = "the job did not start, or was stopped",
  ["105 OPERATION FINISHED"] = "the job has ended",
  ["200 TX CNG"] = "calling",
  ["201 RX CED"] = "the answer tone was heard",
  ["202 RX V21 PREAMBLE"] = "the answering machine's frames are coming",
  ["203 RX DIS"] = "the answering machine's capabilities arrived (DIS)",
  ["204 TX PAGE"] = "sending",
  ["205 TX END OK"] = "the last page was confirmed",
  ["206 TX END ERROR"] = "sending failed",
  ["300 TX CED"] = "answering with the answer tone (CED)",
  ["301 RX CNG"] = "the calling tone was heard",
  ["302 TX V21 PREAMBLE"] = "sending our identity and capabilities (CSI, DIS)",
  ["303 RX DCS"] = "the caller's choice of settings arrived (DCS)",
  ["304 RX TCF"] = "checking the caller's training",
  ["305 RX PAGE"] = "receiving",
  ["306 RX END OK"] = "the last page was received and confirmed",
  ["307 RX END ERROR"] = "receiving failed",
  ["308 RX PAGE ERROR"] = "a page came in bad",
}

local me, out, seconds, engine, pid, ready, ports, connected, jobs, failure, jobError, timedOut, exiting, pages

local function say(text)
  print(os.date("%H:%M:%S  ") .. text)
end

-- One line of Tarvik's as a table, or nil when it is no JSON object. A member that is JSON's
-- null counts as absent, like one that is not there.
local function decode(line)
  local ok, object = pcall(cjson.decode, line)
  if not ok or type(object) ~= "table" then return nil end
  for name, value in pairs(object) do
    if value == cjson.null then object[name] = nil end
  end
  return object
end

-- A big-endian 32-bit number of a BFF file, from the four bytes at `at` of `bytes`.
local function uint32(bytes, at)
  local a, b, c, d = string.byte(bytes, at, at + 3)
  return ((a * 256 + b) * 256 + c) * 256 + d
end

-- The number of pages of the BFF file at `path` (docs/bff.md), or nil and the reason. Each page
-- starts with FF FE, the size of the page before and its own size up to the end of its EOP;
-- FF FE with the size FF FF FF FF ends the document.
local function countPages(path)
  local f, why = io.open(path, "rb")
  if not f then return nil, string.match(why, ": ([^:]*)$") or why end  -- the reason without the path
  local size = f:seek("end")
  local at, count = 0, 0
  while true do
    f:seek("set", at)
    local sop = f:read(10)
    if not sop or #sop < 10 or string.sub(sop, 1, 2) ~= "\255\254" then
      f:close()
      return nil, "no BFF file (no page or document end at byte " .. at .. ")"
    end
    local length = uint32(sop, 7)
    if length == 0xFFFFFFFF then break end
    -- A page holds at least its SOP and EOP, and lies inside the file.
    if length < 14 or at + length > size then
      f:close()
      return nil, "no BFF file (a page of " .. length .. " bytes at byte " .. at .. ")"
    end
    count, at = count + 1, at + length
  end
  f:close()
  if count == 0 then return nil, "it holds no page" end
  return count
end

local function jsonText(text)
  return '"' .. (string.gsub(text, '[\\"]', "\\%0")) .. '"'
end

local function tell(json)
  dv.msgTx{from = me, to = engine, data = json .. "\n"}  -- Tarvik reads one object per line
end

-- An SDP that offers G.711 A-law (payload type 8) on 127.0.0.1 at `port`.
local function sdp(port)
  return "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\nt=0 0\\r\\n" ..
         "m=audio " .. port .. " RTP/AVP 8\\r\\n"
end

-- An RTP channel on 127.0.0.1. A channel first opens without SDPs, which tells its port; a
-- re-open then gives it both SDPs, as a call's offer and answer would: its own ("localSdp": the
-- payload types it decodes) and the far end's ("remoteSdp": where it sends).
local function channel(command, cmdId, name, localPort, remotePort)
  local sdps = ""
  if localPort then
    sdps = ',"localSdp":"' .. sdp(localPort) .. '","remoteSdp":"' .. sdp(remotePort) .. '"'
  end
  tell('{"command":"' .. command .. '","cmdId":"' .. cmdId .. '","channelName":"' .. name ..
       '","timing":"master","mediaDriver":"g.711-rtp","localIp":"IN IP4 127.0.0.1",' ..
       '"localPortLow":40000,"localPortHigh":40999' .. sdps .. '}')
end

local function fail(reason)
  failure = failure or reason  -- the first reason is the one that tells
end

-- Asks Tarvik to exit; it closes its channels first. Should it not end within 5 s, it is killed.
local function stopEngine()
  if exiting or not engine then return end
  exiting = true
  tell('{"command":"exit","exitCode":0}')
  dv.msgTx{from = "timer", to = me, data = "timeout exit", delay = 5000}
end

local function startFax()
  local why
  pages, why = countPages(out .. "/pages.bff")
  if not pages then
    fail("cannot send " .. out .. "/pages.bff: " .. why)
    stopEngine()
    return
  end
  tell('{"command":"faxReceive","jobId":"rx-1","channelName":"receiver","imagePath":' .. jsonText(out) ..
       ',"bffFile":"received.bff","maxCompression":"T.6-MMR","ecm":1,"csid":"+1 555 0199","debugT30":1}')
  tell('{"command":"faxSend","jobId":"tx-1","channelName":"sender","imagePath":' .. jsonText(out) ..
       ',"bffFile":"pages.bff","maxCompression":"T.6-MMR","ecm":1,"csid":"+1 555 0100",' ..
       '"header":1,"infoText":"Tarvik fax demo","infoTime":"' .. os.date("%Y-%m-%d %H:%M") ..
       '","totalPages":' .. pages .. ',"debugT30":1}')
end

-- Called once Tarvik has ended: prints and stores the result; the instance then ends.
local function report()
  local rx, tx = jobs["rx-1"], jobs["tx-1"]
  if not failure then
    if jobError then
      fail(jobError)
    elseif timedOut then
      fail(timedOut)
    elseif not tx.confirmed then
      fail("the sender did not have its pages confirmed")
    elseif not rx.confirmed or rx.pages ~= pages then
      fail("the receiver confirmed " .. rx.pages .. " of " .. pages .. " pages")
    end
  end
  local result
  if failure then
    say("The fax failed: " .. failure)
    result = "failed: " .. failure
  else
    say("The fax went through: " .. pages .. (pages == 1 and " page" or " pages") .. ", received as " ..
        out .. "/received.bff and " .. out .. "/received.pdf")
    result = "ok"
  end
  dv.msgTx{from = me, to = "echo>:" .. out .. "/result", data = result .. "\n"}
end

local function onFaxStatus(answer)
  local job = jobs[answer.jobId]
  if not job then return end
  local status, errorText = answer.status, answer.errorText or ""
  local text = MEANING[status] or ""
  local done, speed = answer.pagesCompleted or 0, answer.speed or ""
  if status == "203 RX DIS" or status == "303 RX DCS" then
    text = text .. ", far end " .. (answer.remoteCsid or "")
  end
  if status == "204 TX PAGE" or status == "305 RX PAGE" then
    text = string.format("%s: page %d (%s, %s, ECM %s)", text, (tonumber(done) or 0) + 1, speed,
                         answer.compression or "", answer.ecm == 1 and "on" or "off")
  elseif status == "205 TX END OK" or status == "306 RX END OK" then
    text = text .. ": " .. done .. " pages"
  end
  if errorText ~= "" then
    text = text .. ": " .. errorText
    jobError = jobError or (job.side .. " reported " .. status .. ", " .. errorText)
  end
  -- Over RTP some statuses come twice in a row (the line's detectors report a preamble or a
  -- training check more than once); the second says nothing new, so it is shown once.
  local shown = string.format("%-8s  %-22s  %s", job.side, status, text)
  if shown ~= job.shown then say(shown) end
  job.shown = shown
  job.last = status
  job.pages = tonumber(done) or job.pages
  if status == "205 TX END OK" or status == "306 RX END OK" then job.confirmed = true end
  if status == "105 OPERATION FINISHED" or status == "100 IDLE" then
    job.ended = true
    -- After a failed job the other one learns of it from the line and ends soon; it gets 15 s.
    if jobError then dv.msgTx{from = "timer", to = me, data = "timeout other job", delay = 15000} end
  end
  if jobs["rx-1"].ended and jobs["tx-1"].ended then stopEngine() end
end

-- One line from Tarvik.
local function onEngineLine(line)
  local answer = decode(line)
  if not answer then return end
  local status, cmdId = answer.status or "", answer.cmdId
  if answer.jobId then
    onFaxStatus(answer)
  elseif status == "100 idle" then
    ready = true
    say("Tarvik is ready; opening the two channels")
    channel("channelOpen", "open", "receiver")
    channel("channelOpen", "open", "sender")
  elseif status == "101 channelOpened" and cmdId == "open" then
    local name, port = answer.channelName, answer.localPort
    ports[name] = port
    say("channel " .. name .. " takes port " .. port .. " of 127.0.0.1")
    if ports.receiver and ports.sender then
      channel("channelReOpen", "connect", "receiver", ports.receiver, ports.sender)
      channel("channelReOpen", "connect", "sender", ports.sender, ports.receiver)
    end
  elseif status == "101 channelOpened" and cmdId == "connect" then
    connected = connected + 1
    if connected == 2 then
      say("the channels send to each other; starting the receive job rx-1 and the send job tx-1")
      startFax()
    end
  elseif status == "104 channelError" then
    fail("Tarvik refused the request " .. (cmdId or "") .. ": " .. (answer.errorText or ""))
    stopEngine()
  end
end

function init(m)
  me, out, seconds = m.to, os.getenv("DEMO_OUT") or ".", tonumber(os.getenv("DEMO_TIMEOUT") or "") or 180
  engine, pid, ready, failure, jobError, timedOut, exiting = nil, nil, false, nil, nil, nil, false
  ports, connected, pages = {}, 0, nil
  jobs = {["rx-1"] = {side = "receiver", pages = 0}, ["tx-1"] = {side = "sender", pages = 0}}
  return 0
end

function run(m)
  if m.from == "launch:0" then
    local started = string.match(m.data, "^100 (%d+) %(process created%)")
    if started then
      pid, engine = started, "launch:" .. started
      say("Tarvik started as process " .. pid)
      dv.msgTx{from = "timer", to = me, data = "timeout", delay = seconds * 1000}
      return 0
    end
    local died, flag = string.match(m.data, "^101 (%d+) (%d) %(has died%)")
    if died and died == pid then
      if not ready then
        fail("Tarvik did not start (its log: " .. out .. "/tarvik.log)")
      elseif not exiting then
        fail("Tarvik (process " .. pid .. ") ended during the fax")
      end
      if exiting and flag ~= "0" then say("Tarvik's exit was not clean (process " .. pid .. ")") end
      report()
      return 1  -- the job is over: the instance ends
    end
  elseif m.from == engine then
    onEngineLine(m.data)
  elseif m.from == "timer" and m.data == "timeout" then
    timedOut = "no result within " .. seconds .. " s (receiver: " .. (jobs["rx-1"].last or "no status") ..
               ", sender: " .. (jobs["tx-1"].last or "no status") .. ")"
    stopEngine()
  elseif m.from == "timer" and m.data == "timeout other job" then
    stopEngine()  -- the failure is the job's error
  elseif m.from == "timer" and m.data == "timeout exit" then
    say("Tarvik did not exit; killing process " .. pid)
    dv.msgTx{from = me, to = "launch:0", data = "signal 9 " .. pid}
  end
  return 0
end
