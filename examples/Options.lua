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

local me   -- this instance's address
local tag  -- the To tag of its answers: one for all, so that a request sent again gets the same answer
-- What the answer says of this responder, besides what it copies from the request.
local capabilities = "Allow: OPTIONS\r\nAccept: application/sdp\r\n"
-- The message that carries an answer, filled anew for each one: dv.msgTx keeps nothing of it,
-- and a busy port then makes no table per answer for the collector to sweep.
local reply = {}
-- The functions each request calls, looked up once rather than in their modules every time.
local cons_response, msgTx = sip.cons_response, dv.msgTx

function init(m)
  me = m.to
  tag = "options-" .. dv.getUniqueId()
  reply.from = me
  return 0
end

function run(m)
  local from, data = m.from, m.data
  if from:sub(1, 3) ~= "UDP" then
    if from:sub(1, 8) == "IPSTATE " then return 0 end  -- a socket's status, not a message
    local port = data ~= "" and data or "5060"
    if not dv.startNetworkServer("UDP4", port, "SIP", me) then
      print("Options: no UDP server on port " .. port)
      return -1  -- the instance ends; a later message may try again
    end
    print("Options: answering OPTIONS on UDP port " .. port)
    return 0
  end
  if data:sub(1, 8) == "OPTIONS " then
    -- nil when the request lacks a header that the answer must copy: it could not be
    -- matched to the request.
    local answer = cons_response(data, 200, "OK", tag, capabilities)
    if answer then
      reply.to, reply.data = from, answer
      msgTx(reply)
    end
  end
  return 0
end
