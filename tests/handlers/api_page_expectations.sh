# Sourced by the browser checks. check_api_page_dom DOM_FILE: checks a page that Chromium dumped
# for the title, each of the document's 8 operations and paths, and no load failure; prints what is
# missing and returns the number of faults.
check_api_page_dom() {
  local dom="$1" faults=0 text operations
  local wanted=('class="title"')
  for operation in edge-evaluate_handler edge-health_handler edge-readiness_handler edge-liveness_handler \
    edge-health_detail_handler edge-metrics_handler ofrep-ofrep_evaluate_flag ofrep-ofrep_evaluate_flags_bulk; do
    wanted+=("id=\"operations-$operation\"")
  done
  for path in /evaluate /health /health/ready /health/live /health/detail /metrics \
    /ofrep/v1/evaluate/flags '/ofrep/v1/evaluate/flags/{key}'; do
    wanted+=("data-path=\"$path\"")
  done
  for text in "${wanted[@]}"; do
    if ! grep -qF -- "$text" "$dom"; then
      echo "missing from the page: $text"
      faults=$((faults + 1))
    fi
  done
  # Each operation block has the id operations-<tag>-<operationId>; each tag heading operations-tag-<tag>.
  operations=$(grep -o 'id="operations-[a-z]*-[a-z_]*"' "$dom" | grep -v 'operations-tag-' | sort -u | wc -l)
  if [ "$operations" -ne 8 ]; then
    echo "the page lists $operations operations, not 8"
    faults=$((faults + 1))
  fi
  if grep -qF 'Failed to load API definition' "$dom"; then
    echo "the page could not load the document"
    faults=$((faults + 1))
  fi
  return "$faults"
}
