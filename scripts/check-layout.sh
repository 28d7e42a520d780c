#!/usr/bin/env bash
# Checks that dependencies run one way: each folder may include the public
# headers ("lib/name.h") of the folders listed for it, and no others. Prints each
# include that breaks the rule and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [platform]=""
  [command_line]=""
  [protocol]="platform"
  [client]="protocol platform"
  [catalogue]="protocol platform"
  [server]="catalogue protocol platform"
  [update]="client protocol platform"
  [updated]="update client protocol platform"
  [dialogs]="platform"
  [launcher]="dialogs update client protocol platform"
  [tools/quorvia-update]="command_line update client protocol platform"
  [tools/quorvia-updated]="command_line updated update client protocol platform"
  [tools/quorvia-publish]="command_line catalogue protocol platform"
  [tools/quorvia-fileserver]="command_line server catalogue protocol platform"
  [tools/quorvia-fleet]="command_line client protocol platform"
  [tools/demo-central]="update client protocol platform"
  [tools/demo-module]=""
)
libraries="platform command_line protocol client catalogue server update updated dialogs launcher"

status=0
for folder in "${!allowed[@]}"; do
  own=${folder##*/}
  while IFS= read -r line; do
    file=${line%%:*}
    used=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    [ "$used" = "$own" ] && continue
    case " $libraries " in *" $used "*) ;; *) continue ;; esac
    case " ${allowed[$folder]} " in
      *" $used "*) ;;
      *)
        echo "$file: $folder may not use $used (${line#*:})" >&2
        status=1
        ;;
    esac
  done < <(grep -rHE '^#include "[a-z_]+/' --include='*.cpp' --include='*.h' "$folder" || true)
done
exit $status
