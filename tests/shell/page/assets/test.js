window.moduleRan = true;
document.getElementById("root").textContent = "shell test page";
document.getElementById("ask").addEventListener("click", async () => {
  const answer = await window.sonaline.invoke("test_echo", { clicked: true });
  document.getElementById("answer").textContent = JSON.stringify(answer);
});
