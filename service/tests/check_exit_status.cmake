# Runs pzqueue-service on configurations that must be refused before
# anything starts, and checks the exit status (2) and that the error names
# the key. Arguments: PROGRAM, WORK_DIR.
set(dir ${WORK_DIR}/exit_status)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})
file(WRITE ${dir}/component.secret "s3cret-value\n")
set(valid_head "{ \"component\": { \"jid\": \"queue.example.com\", \"port\": 1, \"secret_file\": \"component.secret\" }, \"database\": \"q.sqlite3\",")

function(expect name text args status pattern)
  file(WRITE ${dir}/${name}.json "${text}")
  execute_process(COMMAND ${PROGRAM} --config ${dir}/${name}.json ${args}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
  if(NOT result EQUAL ${status})
    message(FATAL_ERROR "${name}: exit status ${result}, expected ${status}\n${out}${err}")
  endif()
  if(NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: output does not match ${pattern}:\n${out}${err}")
  endif()
  if("${out}${err}" MATCHES "s3cret-value|hunter2")
    message(FATAL_ERROR "${name}: a secret was printed")
  endif()
endfunction()

expect(unknown_key "${valid_head} \"extra\": 1, \"channels\": {\"s\": {}} }" "" 2 "key \"extra\"")
expect(bad_agent "${valid_head} \"channels\": {\"s\": {\"agents\": [\"bob\"]}} }" "" 2 "channels.s.agents\\[0\\]")
expect(wrong_type "${valid_head} \"grace_seconds\": \"x\", \"channels\": {\"s\": {}} }" "--check" 2 "key \"grace_seconds\"")
expect(no_secret "{ \"component\": { \"jid\": \"queue.example.com\", \"secret_file\": \"missing.secret\" }, \"database\": \"q.sqlite3\", \"channels\": {\"s\": {}} }" "" 2 "component.secret_file")
expect(check_ok "${valid_head} \"channels\": {\"s\": {}} }" "--check" 0 "valid")
# Pointed at the secret file by mistake: the error gives a place, never
# what was read.
expect(secret_as_config "\"s3cret-value\n" "--check" 2 "line 1, column [0-9]+: not valid JSON")
expect(secret_bare_as_config "s3cret-value\n" "" 2 "line 1, column [0-9]+: not valid JSON")
expect(secret_in_object "{ \"component\": {\n  \"jid\": \"s3cret-value" "" 2 "line 2, column [0-9]+: not valid JSON")
expect(print_missing "${valid_head} \"channels\": {\"s\": {}} }" "--print-queues" 1 "no database at")
if(EXISTS ${dir}/q.sqlite3)
  message(FATAL_ERROR "--check or --print-queues created the database")
endif()
# --database names a copy for --print-queues, and only for it.
expect(database_without_print "${valid_head} \"channels\": {\"s\": {}} }" "--check;--database;copy.sqlite3" 2 "--database goes with --print-queues only")
expect(database_copy_missing "${valid_head} \"channels\": {\"s\": {}} }" "--print-queues;--database;${dir}/copy.sqlite3" 1 "copy.sqlite3")
# The placeholder of the shipped server snippets is refused as a secret.
file(WRITE ${dir}/placeholder.secret "CHANGE-ME-the-secret-of-etc-pzqueue-component.secret\n")
expect(placeholder_secret "{ \"component\": { \"jid\": \"queue.example.com\", \"secret_file\": \"placeholder.secret\" }, \"database\": \"q.sqlite3\", \"channels\": {\"s\": {}} }" "--check" 2 "component.secret_file.*placeholder of the shipped examples")
# A server's address other than PostgreSQL's is no database file; the
# error tells the scheme only, never the rest (it may hold a password).
expect(database_uri "{ \"component\": { \"jid\": \"queue.example.com\", \"secret_file\": \"component.secret\" }, \"database\": \"mysql://pz:hunter2@db/queue\", \"channels\": {\"s\": {}} }" "--check" 2 "key \"database\": is a mysql:// address, not a file")
# A PostgreSQL URI with a password is refused, and says where the password
# goes instead, without it.
expect(database_uri_password "{ \"component\": { \"jid\": \"queue.example.com\", \"secret_file\": \"component.secret\" }, \"database\": \"postgresql://pz:hunter2@db/queue\", \"channels\": {\"s\": {}} }" "--check" 2 "key \"database\": the PostgreSQL URI holds a password: it belongs in database_password_file")
expect(database_copy_password "${valid_head} \"channels\": {\"s\": {}} }" "--print-queues;--database;postgresql://pz@db/queue?password=hunter2" 2 "--database: the URI holds a password")
