-- A stateless SIP responder, the instance "Sip:0" of the black-box tests and the IP
-- benchmark: every request but ACK gets 200 OK with Via, From, Call-ID and CSeq copied
-- and a tag added to To. Connection events ("IPSTATE ...") are not requests.
local copied = {via=true, v=true, from=true, f=true, ["call-id"]=true, i=true, cseq=true}
function init(m) return 0 end
function run(m)
  if m.from:sub(1, 8) == "IPSTATE " then return 0 end
  local method = m.data:match("^(%u+) ")
  if not method or method == "ACK" then return 0 end
  local reply = {"SIP/2.0 200 OK"}
  for line in m.data:gmatch("([^\r\n]*)\r\n") do
    local name = line:match("^([%w-]+)%s*:")
    name = name and name:lower()
    if copied[name] then
      reply[#reply + 1] = line
    elseif name == "to" or name == "t" then
      if not line:find(";tag=", 1, true) then line = line .. ";tag=dorvel" end
      reply[#reply + 1] = line
    end
  end
  reply[#reply + 1] = "Content-Length: 0"
  dv.msgTx{from="Sip:0", to=m.from, data=table.concat(reply, "\r\n") .. "\r\n\r\n"}
  return 0
end
