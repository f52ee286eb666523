-- PZQueue: pzqueue-service as an external component (XEP-0114) of Prosody.
--
-- Copy to /etc/prosody/conf.d/pzqueue.cfg.lua, readable by Prosody alone,
-- since it holds the component's secret:
--   install -m 0640 -o root -g prosody pzqueue.cfg.lua /etc/prosody/conf.d/
-- then `prosodyctl check config` and `systemctl restart prosody`.
--
-- Global settings first. component_ports and component_interfaces are
-- global: every setting after a VirtualHost or Component line belongs to
-- that host, so in the file where they stand they must come before any
-- VirtualHost or Component line, as here. Prosody 0.12 reads an included
-- file in a scope of its own that starts global, so this file may be
-- included anywhere in the main config, also at its end after
-- VirtualHost "localhost", where Debian's prosody.cfg.lua has
--   Include "conf.d/*.cfg.lua"
-- Set them once: a main config that sets component_ports itself (for
-- other components) must list 5347 there and drop these two lines here.

-- Where components log in: loopback only, so that no other machine can
-- try the secret. service.json's component.host and component.port.
component_interfaces = { "127.0.0.1" }
component_ports = { 5347 }

-- The queue service: a subdomain of the users' domain (the VirtualHost of
-- the customers and agents, here example.com), service.json's
-- component.jid. Clients find it by service discovery on their domain.
Component "queue.example.com"
	-- The same text as /etc/pzqueue/component.secret (without its line
	-- break). Make one with `openssl rand -hex 32`.
	component_secret = "CHANGE-ME-the-secret-of-etc-pzqueue-component.secret"
