# Unity builds: every library and executable compiles its .cpp files in
# batches, each batch one translation unit (CMake's UNITY_BUILD). The headers
# a batch shares are parsed, and their inline code instantiated and compiled,
# once instead of once per file.
#
# Files of a batch share one scope, so a file-local name (a helper in an
# anonymous namespace, a `static` function, a test rig) that another file of
# the same target defines too, or that hides a name another file uses (a
# helper `Time()` hides the type `Time`), no longer compiles. Such a file is
# compiled on its own instead: add it to TOVARIN_NO_UNITY below (path from the
# repository root), or call tovarin_no_unity(<files...>) in its folder's
# CMakeLists.txt; renaming the name works as well. The batches are cut from
# the sorted file list, so adding one file can bring two old files into one
# batch: of files that clash, list all but one, not only the pair that failed.
#
# -DTOVARIN_UNITY=OFF compiles every file on its own, as before.
option(TOVARIN_UNITY "Compile each target's files in batches (unity build)" ON)
set(TOVARIN_UNITY_BATCH 8 CACHE STRING "Files per unity batch")

set(CMAKE_UNITY_BUILD ${TOVARIN_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TOVARIN_UNITY_BATCH})
if(TOVARIN_UNITY)
  # GCC warns when a class that other files could see holds a type from the
  # anonymous namespace of a file included into the compiled one: meant for
  # headers, it fires on every .cpp of a batch, whose types never leave it.
  list(APPEND TOVARIN_WARNINGS -Wno-subobject-linkage)
endif()

# Files compiled on their own: each defines a file-local name that another
# file of its target defines or uses too. A path that does not exist is
# ignored, so the list may name files of branches not merged yet.
set(TOVARIN_NO_UNITY
  bench/chat_persist_bench.cpp
  bench/common_bench.cpp
  bench/shell_installer_bench.cpp
  shell/crash_report.cpp
  shell/exit_test.cpp
  shell/grants_test.cpp
  shell/process_test.cpp
  shell/updater/local_state.cpp
  src/agenttools/computer_use_tool_test.cpp
  src/agenttools/supervisor_tools.cpp
  src/app/chat_e2e_test.cpp
  src/app/router_phase_engine_test.cpp
  src/browser/handler_test.cpp
  src/chat/handler/chat_entry_test.cpp
  src/chat/handler/conversation_endpoints.cpp
  src/chat/handler/prompt_side.cpp
  src/cloud/billing/sync_test.cpp
  src/cloud/cloudaccount/wl_test.cpp
  src/common/lifecycle.cpp
  src/common/time.cpp
  src/fc/catalogue.cpp
  src/fc/catalogue_test.cpp
  src/fc/compactor_test.cpp
  src/fc/compression_test.cpp
  src/fc/detectors_test.cpp
  src/fc/hooks_test.cpp
  src/fc/provider_health_test.cpp
  src/fc/records_test.cpp
  src/knowledge/miner_test.cpp
  src/llm/agent/model_resolve.cpp
  src/llm/anthropic_adapter.cpp
  src/llm/anthropic_adapter_test.cpp
  src/llm/dashscope_client.cpp
  src/llm/direct_adapter.cpp
  src/llm/direct_adapter_test.cpp
  src/llm/handler/llm_models_test.cpp
  src/llm/handler/model_registry_adapter_test.cpp
  src/llm/media_provider.cpp
  src/llm/multi_router_test.cpp
  src/llm/newapi_adapter.cpp
  src/llm/newapi_adapter_test.cpp
  src/llm/openai_adapter_test.cpp
  src/llm/wire_table_test.cpp
  src/market/handler/skills.cpp
  src/safety/approval/guard_test.cpp
  src/safety/backup_test.cpp
  src/scheduler/runs.cpp
  src/storage/agent_task_repository.cpp
  src/storage/approval_repository.cpp
  src/storage/catalogue.cpp
  src/storage/dag_checkpoint_repository.cpp
  src/storage/db.cpp
  src/storage/expert_template_repository.cpp
  src/storage/expert_template_repository_test.cpp
  src/storage/goal_repository.cpp
  src/storage/goal_repository_test.cpp
  src/storage/kanban_repository.cpp
  src/storage/knowledge_repository.cpp
  src/storage/memory_repository.cpp
  src/storage/memory_repository_test.cpp
  src/storage/mining_repository.cpp
  src/storage/notification_repository.cpp
  src/storage/notification_repository_test.cpp
  src/storage/persona_repository.cpp
  src/storage/session_repository.cpp
  src/storage/skill_repository.cpp
  src/tools/connector_tools.cpp
  src/tools/exec_tools.cpp
  src/tools/exec_tools_test.cpp
  src/tools/productivity.cpp
  src/tools/productivity_test.cpp
  src/tools/request_tools_test.cpp
  src/workflow/dag_test.cpp
  src/workflow/subagent_node_executor_test.cpp
)

# tovarin_no_unity(<files...>): the files (relative to the calling folder, or
# absolute) are compiled on their own in every target of that folder.
function(tovarin_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Applies TOVARIN_NO_UNITY to every target of the build; called once, at the
# end of the top-level CMakeLists.txt, when all targets exist. A source
# file's properties belong to the folder whose targets use it, so the
# property is set in that folder's scope.
function(tovarin_apply_no_unity)
  set(wanted)
  foreach(f IN LISTS TOVARIN_NO_UNITY)
    list(APPEND wanted ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(srcs ${t} SOURCES)
      if(NOT srcs)
        continue()
      endif()
      foreach(src IN LISTS srcs)
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
        if(abs IN_LIST wanted)
          set_source_files_properties(${abs} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()
