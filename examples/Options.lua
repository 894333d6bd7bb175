-- Options.lua: a SIP OPTIONS responder, the instance "Options:0". The first message that does not
-- come from a SIP peer starts it: its data is the UDP port to listen on (5060 when empty), e.g.
-- from Init.lua:
--
--   dv.msgTx{from = "Init:0", to = "Options:0", data = "5060"}
--
-- From then on every SIP message that reaches the port arrives here "from" its sender's key
-- ("UDP4 127.0.0.1 56259"). An OPTIONS request is answered with 200 OK: Via, From, Call-ID and
-- CSeq as the request had them, To with a tag added when it had none. The answer goes to that
-- key, so it leaves through the server's own socket to the address the request came from. Other
-- requests and responses are left unanswered.

local me  -- this instance's address

-- The 200 OK for the parsed request `request`.
local function ok(request)
  local to = request.To
  if not to.tag then to.tag = "options-" .. dv.getUniqueId() end
  return sip.cons_headers{
    response = {["SIP-Version"] = "SIP/2.0", ["Status-Code"] = 200, ["Reason-Phrase"] = "OK"},
    Via = request.Via, From = request.From, To = to, ["Call-ID"] = request["Call-ID"],
    CSeq = request.CSeq, Allow = {"OPTIONS"}, Accept = {"application/sdp"}, ["Content-Length"] = "0"}
end

-- A request that lacks one of these cannot be answered: the answer could not be matched to it.
local function answerable(request)
  return request.request and request.Via and request.From and request.To and request["Call-ID"] and
         request.CSeq and not request.ERROR
end

function init(m)
  me = m.to
  return 0
end

function run(m)
  if m.from:sub(1, 8) == "IPSTATE " then return 0 end  -- a socket's status, not a message
  if m.from:sub(1, 3) ~= "UDP" then
    local port = m.data ~= "" and m.data or "5060"
    if not dv.startNetworkServer("UDP4", port, "SIP", me) then
      print("Options: no UDP server on port " .. port)
      return -1  -- the instance ends; a later message may try again
    end
    print("Options: answering OPTIONS on UDP port " .. port)
    return 0
  end
  local request = sip.parse_headers(m.data)
  if answerable(request) and request.request.Method == "OPTIONS" then
    dv.msgTx{from = me, to = m.from, data = ok(request)}
  end
  return 0
end
