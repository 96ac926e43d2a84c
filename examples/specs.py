"""A small chain of tasks built from NodeSpec objects, run directly.

With no model service configured every task is answered by the built-in mock provider.
"""

import quorvel


def main() -> None:
    outline = quorvel.NodeSpec("Outline a short article about workflow engines.")
    draft = quorvel.NodeSpec("Write the article from the outline.", depends_on=[outline])
    title = quorvel.NodeSpec("Suggest a title for the article.", depends_on=[draft])
    review = quorvel.NodeSpec("Review the outline for gaps.", depends_on=[outline])
    specs = [outline, draft, title, review]

    outputs = quorvel.run_specs(specs)

    names = {outline.id: "outline", draft.id: "draft", title.id: "title", review.id: "review"}
    width = max(len(n) for n in names.values())
    print(f"{'task':<{width}}  output")
    print(f"{'-' * width}  {'-' * 40}")
    for spec in specs:
        print(f"{names[spec.id]:<{width}}  {outputs[spec.id]}")


if __name__ == "__main__":
    main()
